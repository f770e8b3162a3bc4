/*
 * Opens a session with an iPhone through libimobiledevice and carries out file operations on it
 * over AFC. openDeviceFileSystem climbs a ladder of connections: the device, a lockdown session,
 * then either the plain AFC service or, when a bundle id is given, house_arrest and an AFC client
 * on top of it. Each rung is held by an owning pointer, so a failure fills in the error text,
 * returns null and releases whatever was already open. On success the handles that must outlive
 * the call move into a DeviceFileSystem, whose methods share the one AFC client and turn its error
 * codes into Status.
 */
#include "device_file_system.h"

#include "connect_messages.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace afc {

namespace {

// One owner per handle, released in reverse order of acquisition.
struct DeviceDeleter {
    // unique_ptr calls its deleter only for a non-null pointer, so a handle that a failed call
    // left null can be wrapped before its error code is checked.
    void operator()(idevice_t d) const { idevice_free(d); }
};
struct LockdownDeleter {
    void operator()(lockdownd_client_t c) const { lockdownd_client_free(c); }
};
struct ServiceDeleter {
    void operator()(lockdownd_service_descriptor_t s) const { lockdownd_service_descriptor_free(s); }
};
struct HouseArrestDeleter {
    void operator()(house_arrest_client_t c) const { house_arrest_client_free(c); }
};
struct AfcDeleter {
    void operator()(afc_client_t c) const { afc_client_free(c); }
};
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
// Frees the array together with the strings in it, so anything needed from a listing or an info
// reply must be copied out while the owner lives.
struct DictionaryDeleter {
    void operator()(char **d) const { afc_dictionary_free(d); }
};
// For strings the libraries allocate with malloc and hand over to the caller; delete would not
// match that allocation.
struct CStringDeleter {
    void operator()(char *s) const { std::free(s); }
};

using DevicePtr = std::unique_ptr<std::remove_pointer_t<idevice_t>, DeviceDeleter>;
using LockdownPtr = std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, LockdownDeleter>;
using ServicePtr = std::unique_ptr<std::remove_pointer_t<lockdownd_service_descriptor_t>, ServiceDeleter>;
using HouseArrestPtr = std::unique_ptr<std::remove_pointer_t<house_arrest_client_t>, HouseArrestDeleter>;
using AfcPtr = std::unique_ptr<std::remove_pointer_t<afc_client_t>, AfcDeleter>;
using PlistPtr = std::unique_ptr<void, PlistDeleter>;
using DictionaryPtr = std::unique_ptr<char *, DictionaryDeleter>;

// An open AFC file handle, closed on every path out.
class AfcFile {
public:
    // Takes a handle that is already open, so it is built only after afc_file_open succeeded. It
    // borrows the client, which has to outlive it.
    AfcFile(afc_client_t client, std::uint64_t handle) : _client(client), _handle(handle) {}
    ~AfcFile() { afc_file_close(_client, _handle); }
    // A copy would close the same handle twice.
    AfcFile(const AfcFile &) = delete;
    AfcFile &operator=(const AfcFile &) = delete;
    std::uint64_t handle() const { return _handle; }

private:
    afc_client_t _client;
    std::uint64_t _handle;
};

// Keeps the AFC code as the number in the Status, so the caller can still report which error it
// was.
Status fromAfc(afc_error_t error)
{
    return error == AFC_E_SUCCESS ? Status{} : Status::fail(static_cast<int>(error));
}

// Groups the lockdown errors that share one remedy, unlocking the phone and accepting its Trust
// prompt. It only picks the wording of a message; a code missing here still fails, but with the
// general text.
bool isTrustProblem(lockdownd_error_t error)
{
    switch (error) {
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_SSL_ERROR:
        return true;
    default:
        return false;
    }
}

// usbmuxd cannot be reached at all (no socket, or nothing listening on it), as opposed to
// answering with no such device.
bool usbmuxdUnreachable()
{
    // A negative count means the query itself failed. Zero means usbmuxd answered and has no
    // device attached, which must not be reported as a stopped service.
    usbmuxd_device_info_t *list = nullptr;
    const int count = usbmuxd_get_device_list(&list);
    if (list)
        usbmuxd_device_list_free(&list);
    return count < 0;
}

// The AFC side of the AfcFileSystem interface. It owns the whole connection from the device up to
// the AFC client, and all its methods go through that one client.
class DeviceFileSystem : public AfcFileSystem {
public:
    // houseArrest is null when the plain AFC service is used; the destructor's reset then does
    // nothing.
    DeviceFileSystem(DevicePtr device, HouseArrestPtr houseArrest, AfcPtr afc)
        : _device(std::move(device)), _houseArrest(std::move(houseArrest)), _afc(std::move(afc)) {}

    ~DeviceFileSystem() override
    {
        // The AFC client borrows the house_arrest connection: free it first.
        _afc.reset();
        _houseArrest.reset();
    }

    Status readDirectory(const std::string &path, std::vector<std::string> &names) override
    {
        char **list = nullptr;
        if (afc_error_t e = afc_read_directory(_afc.get(), devicePath(path).c_str(), &list); e != AFC_E_SUCCESS)
            return fromAfc(e);
        DictionaryPtr owned(list);
        // Cleared only once the device has answered, so a failed call leaves the caller's vector
        // as it was.
        names.clear();
        for (char **p = list; p && *p; ++p) {
            const std::string name = *p;
            // Dropping these two keeps a recursive walk from entering the same folder or its
            // parent again. A reply of ".", "..", "a.txt" yields just "a.txt".
            if (name != "." && name != "..")
                names.push_back(name);
        }
        return {};
    }

    Status stat(const std::string &path, StatInfo &info) override
    {
        char **pairs = nullptr;
        if (afc_error_t e = afc_get_file_info(_afc.get(), devicePath(path).c_str(), &pairs); e != AFC_E_SUCCESS)
            return fromAfc(e);
        DictionaryPtr owned(pairs);
        info = StatInfo{};
        // The reply is a flat, null-terminated list in which keys and values alternate, hence the
        // step of two and the test of both entries. For example "st_size", "1024", "st_ifmt",
        // "S_IFREG" gives size 1024 with both type flags false. Unknown keys are skipped, and
        // fields the device does not send keep their StatInfo defaults.
        for (char **p = pairs; p && p[0] && p[1]; p += 2) {
            const std::string key = p[0];
            const char *value = p[1];
            if (key == "st_ifmt") {
                info.isDirectory = std::strcmp(value, "S_IFDIR") == 0;
                info.isLink = std::strcmp(value, "S_IFLNK") == 0;
            } else if (key == "st_size") {
                info.size = std::strtoull(value, nullptr, 10);
            } else if (key == "st_blocks") {
                info.blocks = std::strtoull(value, nullptr, 10);
            } else if (key == "st_nlink") {
                info.nlink = std::strtoull(value, nullptr, 10);
            } else if (key == "st_mtime") {
                info.mtimeNs = std::strtoll(value, nullptr, 10);
            } else if (key == "st_birthtime") {
                info.birthtimeNs = std::strtoll(value, nullptr, 10);
            }
        }
        return {};
    }

    Status makeDirectory(const std::string &path) override
    {
        // AFC creates a folder that is already there without complaint; say so, as a local store does.
        StatInfo existing;
        // The type is not looked at, so a plain file at this path also answers kObjectExists. When
        // stat fails for whatever reason, creation is tried and its own result is reported.
        if (stat(path, existing).ok())
            return Status::fail(kObjectExists);
        return fromAfc(afc_make_directory(_afc.get(), devicePath(path).c_str()));
    }

    Status remove(const std::string &path) override
    {
        return fromAfc(afc_remove_path(_afc.get(), devicePath(path).c_str()));
    }

    Status rename(const std::string &from, const std::string &to) override
    {
        return fromAfc(afc_rename_path(_afc.get(), devicePath(from).c_str(), devicePath(to).c_str()));
    }

    // Streams the file to sink in pieces of at most 65536 bytes, so its size never has to fit in
    // memory. The sink can stop the transfer by returning false, and pieces delivered before an
    // error are not taken back.
    Status readFile(const std::string &path, const std::function<bool(const char *, std::size_t)> &sink) override
    {
        StatInfo info;
        if (Status st = stat(path, info); !st.ok())
            return st;
        // Refuses a folder before anything is opened, so the caller gets the specific code.
        if (info.isDirectory)
            return Status::fail(kObjectIsDir);
        std::uint64_t handle = 0;
        if (afc_error_t e = afc_file_open(_afc.get(), devicePath(path).c_str(), AFC_FOPEN_RDONLY, &handle);
            e != AFC_E_SUCCESS)
            return fromAfc(e);
        AfcFile file(_afc.get(), handle);
        char buffer[65536];
        for (;;) {
            uint32_t read = 0;
            if (afc_error_t e = afc_file_read(_afc.get(), file.handle(), buffer, sizeof buffer, &read);
                e != AFC_E_SUCCESS)
                return fromAfc(e);
            // A successful read of zero bytes marks the end of the file; an empty file ends here
            // without the sink being called.
            if (read == 0)
                return {};
            if (!sink(buffer, read))
                return Status::fail(kWriteError, "cannot write the local file");
        }
    }

    // Pulls pieces from source until it returns 0 for the end or a negative number for a local
    // read error. AFC_FOPEN_WRONLY creates the file or empties an existing one, so a failure part
    // way leaves a shortened file under this path.
    Status writeFile(const std::string &path, const std::function<long(char *, std::size_t)> &source) override
    {
        std::uint64_t handle = 0;
        if (afc_error_t e = afc_file_open(_afc.get(), devicePath(path).c_str(), AFC_FOPEN_WRONLY, &handle);
            e != AFC_E_SUCCESS)
            return fromAfc(e);
        AfcFile file(_afc.get(), handle);
        char buffer[65536];
        for (;;) {
            const long n = source(buffer, sizeof buffer);
            if (n < 0)
                return Status::fail(kReadError, "cannot read the local file");
            if (n == 0)
                return {};
            uint32_t done = 0;
            // The device may accept less than it was offered. With n = 65536 and 40000 written,
            // the next round sends the remaining 25536 bytes from buffer + 40000.
            while (done < static_cast<uint32_t>(n)) {
                uint32_t written = 0;
                if (afc_error_t e = afc_file_write(_afc.get(), file.handle(), buffer + done,
                                                   static_cast<uint32_t>(n) - done, &written);
                    e != AFC_E_SUCCESS)
                    return fromAfc(e);
                // Success without progress would otherwise repeat this loop forever.
                if (written == 0)
                    return Status::fail(kWriteError);
                done += written;
            }
        }
    }

private:
    // The empty path stands for the root of the AFC session; other paths go to the device
    // unchanged.
    static std::string devicePath(const std::string &path) { return path.empty() ? std::string("/") : path; }

    // Members are destroyed in reverse order of declaration, so the device, which the other two
    // depend on, has to stay first.
    DevicePtr _device;
    HouseArrestPtr _houseArrest;
    AfcPtr _afc;
};

} // namespace

std::unique_ptr<AfcFileSystem> openDeviceFileSystem(const DeviceTarget &target, std::string &error)
{
    idevice_t rawDevice = nullptr;
    // A null UDID lets the library take the first device it finds, and the lookup option limits
    // the search to devices attached by USB.
    const idevice_error_t deviceError = idevice_new_with_options(
        &rawDevice, target.udid.empty() ? nullptr : target.udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    DevicePtr device(rawDevice);
    if (deviceError != IDEVICE_E_SUCCESS) {
        // The device error alone does not tell the two causes apart, so usbmuxd is queried once
        // more just to choose the message.
        error = usbmuxdUnreachable() ? usbmuxdNotRunningMessage() : noDeviceMessage(target.udid);
        return nullptr;
    }

    if (!target.allowPairing) {
        // The handshake below pairs by itself when usbmuxd holds no pair record: a new Trust
        // prompt and two RSA key generations at every run. Ask only when the caller wants it.
        char *rawUdid = nullptr;
        idevice_get_udid(device.get(), &rawUdid);
        std::unique_ptr<char, CStringDeleter> udid(rawUdid);
        char *record = nullptr;
        uint32_t recordSize = 0;
        // Only the presence of a record matters, so its content is freed at once. A UDID that
        // could not be read counts as not paired, and so does an empty record.
        const int found = udid ? usbmuxd_read_pair_record(udid.get(), &record, &recordSize) : -1;
        std::free(record);
        if (found < 0 || recordSize == 0) {
            error = notPairedMessage();
            return nullptr;
        }
    }

    lockdownd_client_t rawLockdown = nullptr;
    const lockdownd_error_t lockdownError = lockdownd_client_new_with_handshake(device.get(), &rawLockdown, "afcclient");
    LockdownPtr lockdown(rawLockdown);
    if (lockdownError != LOCKDOWN_E_SUCCESS) {
        error = isTrustProblem(lockdownError)
                    ? lockedOrUntrustedMessage(lockdownError)
                    : "Error: Could not open a session with the iPhone (lockdown error " + std::to_string(lockdownError)
                          + "). Unplug it, plug it in again and unlock it, then try again.";
        return nullptr;
    }

    if (target.bundleId.empty()) {
        afc_client_t rawAfc = nullptr;
        if (afc_error_t e = afc_client_start_service(device.get(), &rawAfc, "afcclient"); e != AFC_E_SUCCESS) {
            error = "Error: Could not start the file service on the iPhone: " + describe(e);
            return nullptr;
        }
        // The lockdown session is still open here and closes on return, after the device has moved
        // into the result and is therefore still alive.
        return std::make_unique<DeviceFileSystem>(std::move(device), nullptr, AfcPtr(rawAfc));
    }

    lockdownd_service_descriptor_t rawService = nullptr;
    const lockdownd_error_t serviceError =
        lockdownd_start_service(lockdown.get(), "com.apple.mobile.house_arrest", &rawService);
    ServicePtr service(rawService);
    if (serviceError != LOCKDOWN_E_SUCCESS) {
        // LOCKDOWN_E_INVALID_SERVICE is treated as a locked or untrusting phone only at this step;
        // from the handshake above it would get the general text.
        error = isTrustProblem(serviceError) || serviceError == LOCKDOWN_E_INVALID_SERVICE
                    ? lockedOrUntrustedMessage(serviceError)
                    : "Error: Could not start the app document service on the iPhone (lockdown error "
                          + std::to_string(serviceError) + "). Unlock the iPhone, then try again.";
        return nullptr;
    }
    lockdown.reset(); // the session is only needed to start the service

    house_arrest_client_t rawHouseArrest = nullptr;
    if (house_arrest_error_t e = house_arrest_client_new(device.get(), service.get(), &rawHouseArrest);
        e != HOUSE_ARREST_E_SUCCESS) {
        error = "Error: Could not connect to the app document service on the iPhone (house_arrest error "
                + std::to_string(e) + "). Unlock the iPhone, then try again.";
        return nullptr;
    }
    HouseArrestPtr houseArrest(rawHouseArrest);
    // VendContainer asks for the app's whole container, VendDocuments for its Documents folder
    // alone.
    const char *command = target.wholeContainer ? "VendContainer" : "VendDocuments";
    if (house_arrest_error_t e = house_arrest_send_command(houseArrest.get(), command, target.bundleId.c_str());
        e != HOUSE_ARREST_E_SUCCESS) {
        error = "Error: The iPhone did not accept the request for the documents of " + target.bundleId
                + " (house_arrest error " + std::to_string(e) + "). Unlock the iPhone, then try again.";
        return nullptr;
    }
    // Sending the command only delivers the request. The verdict comes in this reply and has to be
    // read before the connection can be turned over to AFC.
    plist_t rawResult = nullptr;
    if (house_arrest_error_t e = house_arrest_get_result(houseArrest.get(), &rawResult); e != HOUSE_ARREST_E_SUCCESS) {
        error = "Error: The iPhone did not answer the request for the documents of " + target.bundleId
                + " (house_arrest error " + std::to_string(e) + "). Unlock the iPhone, then try again.";
        return nullptr;
    }
    PlistPtr result(rawResult);
    // A refusal arrives as a successful reply with an "Error" entry, so the return code above is
    // not enough. If the entry holds no readable string, the message says "refused".
    if (plist_t errorNode = plist_dict_get_item(result.get(), "Error")) {
        char *rawText = nullptr;
        plist_get_string_val(errorNode, &rawText);
        std::unique_ptr<char, CStringDeleter> text(rawText);
        error = appNotInstalledMessage(target.bundleId, text ? text.get() : "refused");
        return nullptr;
    }

    afc_client_t rawAfc = nullptr;
    // From here on the house_arrest connection carries AFC traffic and accepts no further
    // commands. It has to stay open as long as the AFC client, which is why both move into the
    // result.
    if (afc_error_t e = afc_client_new_from_house_arrest_client(houseArrest.get(), &rawAfc); e != AFC_E_SUCCESS) {
        error = "Error: Could not open the documents of " + target.bundleId + ": " + describe(e);
        return nullptr;
    }
    return std::make_unique<DeviceFileSystem>(std::move(device), std::move(houseArrest), AfcPtr(rawAfc));
}

} // namespace afc
