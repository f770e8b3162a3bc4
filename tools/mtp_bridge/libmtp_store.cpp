// The phone, over libmtp. Every libmtp object is owned by a unique_ptr with a named deleter, and
// every failed call carries libmtp's error stack in its message (the stack is cleared after).

#include "mtp_store.h"

#include <libmtp.h>
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace mtpbridge {

namespace {

// Releasing ends the session with the phone. A unique_ptr does not call its deleter on null, so a
// failed open needs no special case.
struct DeviceReleaser {
    void operator()(LIBMTP_mtpdevice_t *device) const { LIBMTP_Release_Device(device); }
};
// Destroys one entry with its file name and leaves the next one in the list alone, which the walk
// in children() depends on.
struct FileDestroyer {
    void operator()(LIBMTP_file_t *file) const { LIBMTP_destroy_file_t(file); }
};
struct CFree {
    void operator()(void *p) const { std::free(p); }
};
struct UsbContextExit {
    void operator()(libusb_context *context) const { libusb_exit(context); }
};
// The 1 also drops the list's reference to each device; a handle opened from the list holds its
// own reference.
struct UsbDeviceListFree {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
struct UsbHandleClose {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};

using DevicePtr = std::unique_ptr<LIBMTP_mtpdevice_t, DeviceReleaser>;
using FilePtr = std::unique_ptr<LIBMTP_file_t, FileDestroyer>;
using RawDevices = std::unique_ptr<LIBMTP_raw_device_t, CFree>;
using CString = std::unique_ptr<char, CFree>;

// Takes over a string that libmtp allocated and frees it on return; null becomes an empty string,
// so callers need no check.
std::string takeString(char *text)
{
    CString owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

// The mask keeps the value to four digits, which with the terminator fit the buffer: 0x4ab gives
// "04ab".
std::string hex4(unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04x", value & 0xffffu);
    return buffer;
}

// Vendor 0x1234, product 0x00ab, bus 1 and address 7 give "mtp-1234-00ab-b1-d7". The system
// assigns the address when the phone is plugged in, so a key is good for the present connection
// only; the serial number outlives it.
std::string deviceKey(const LIBMTP_raw_device_t &raw)
{
    return "mtp-" + hex4(raw.device_entry.vendor_id) + "-" + hex4(raw.device_entry.product_id) + "-b"
           + std::to_string(raw.bus_location) + "-d" + std::to_string(raw.devnum);
}

// The USB serial number of a device libmtp could not open: reading a string descriptor needs no
// claimed interface, so it works while another program holds the phone.
std::string usbSerial(const LIBMTP_raw_device_t &raw)
{
    libusb_context *rawContext = nullptr;
    if (libusb_init(&rawContext) != 0)
        return {};
    // Context, list and handle are declared in this order because they are destroyed in reverse:
    // the handle must be closed and the list freed before the context they belong to ends.
    std::unique_ptr<libusb_context, UsbContextExit> context(rawContext);
    libusb_device **rawList = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &rawList);
    if (count < 0)
        return {};
    std::unique_ptr<libusb_device *, UsbDeviceListFree> list(rawList);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = list.get()[i];
        // Bus and address together name one connected device, which tells two phones of the same
        // model apart.
        if (libusb_get_bus_number(device) != raw.bus_location || libusb_get_device_address(device) != raw.devnum)
            continue;
        libusb_device_descriptor descriptor{};
        // Index 0 means the device has no serial number string; asking for string 0 would read the
        // table of languages.
        if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.iSerialNumber == 0)
            return {};
        libusb_device_handle *rawHandle = nullptr;
        if (libusb_open(device, &rawHandle) != 0)
            return {};
        std::unique_ptr<libusb_device_handle, UsbHandleClose> handle(rawHandle);
        unsigned char serial[256] = {};
        const int length = libusb_get_string_descriptor_ascii(handle.get(), descriptor.iSerialNumber, serial, sizeof serial);
        return length > 0 ? std::string(reinterpret_cast<char *>(serial), static_cast<size_t>(length)) : std::string();
    }
    return {};
}

const char *detectErrorText(LIBMTP_error_number_t error)
{
    switch (error) {
    case LIBMTP_ERROR_NO_DEVICE_ATTACHED: return "No raw devices found.";
    case LIBMTP_ERROR_CONNECTING: return "could not init usb: error connecting to the device";
    case LIBMTP_ERROR_MEMORY_ALLOCATION: return "out of memory while detecting devices";
    case LIBMTP_ERROR_USB_LAYER: return "could not init usb: the USB layer failed";
    default: return "libmtp device detection failed";
    }
}

// The type is a hint taken from the last extension: "a.b.JPG" gives "jpg" and JPEG, while a name
// without a dot or with another extension is sent as unknown.
LIBMTP_filetype_t fileTypeFor(const std::string &name)
{
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg")
        return LIBMTP_FILETYPE_JPEG;
    if (ext == "png")
        return LIBMTP_FILETYPE_PNG;
    return LIBMTP_FILETYPE_UNKNOWN;
}

class LibmtpStore : public MtpStore {
public:
    // libmtp must be initialised before its other functions are used; no phone is contacted yet.
    LibmtpStore() { LIBMTP_Init(); }

    std::vector<DeviceRecord> devices(std::vector<std::string> &diagnostics) override
    {
        int count = 0;
        const RawDevices raw = detect(count);
        std::vector<DeviceRecord> records;
        for (int i = 0; i < count; ++i) {
            const LIBMTP_raw_device_t &entry = raw.get()[i];
            // Opened uncached, so libmtp does not read the phone's whole object list first; the
            // folder listing in children() also requires a device opened this way. The phone is
            // released at the end of each round, before the next one is opened.
            DevicePtr device(LIBMTP_Open_Raw_Device_Uncached(const_cast<LIBMTP_raw_device_t *>(&entry)));
            if (!device) {
                // One phone that cannot be opened becomes a diagnostic, so the others are still
                // listed.
                diagnostics.push_back(unreadableLine(i, entry));
                continue;
            }
            DeviceRecord record;
            record.id = deviceKey(entry);
            record.serial = takeString(LIBMTP_Get_Serialnumber(device.get()));
            record.model = takeString(LIBMTP_Get_Modelname(device.get()));
            record.friendly = takeString(LIBMTP_Get_Friendlyname(device.get()));
            record.vendor = takeString(LIBMTP_Get_Manufacturername(device.get()));
            // Falls back on the product name that came with the detection when the phone reports
            // no model of its own.
            if (record.model.empty() && entry.device_entry.product)
                record.model = entry.device_entry.product;
            records.push_back(record);
        }
        return records;
    }

    void open(const std::string &selector) override
    {
        int count = 0;
        const RawDevices raw = detect(count);
        if (count == 0)
            throw BridgeError("No raw devices found.", kExitDeviceGone);
        // Opening a phone starts a session on it and resets its USB at release: only the target
        // is opened, found by its key (bus and address) or by the USB serial, which needs no open.
        int target = -1;
        // All keys are compared before any serial number is read, because a key costs no USB
        // traffic. The condition on target ends both loops at the first match.
        for (int i = 0; i < count && target < 0; ++i)
            if (deviceKey(raw.get()[i]) == selector)
                target = i;
        for (int i = 0; i < count && target < 0; ++i)
            if (usbSerial(raw.get()[i]) == selector)
                target = i;
        if (target >= 0) {
            LIBMTP_raw_device_t &entry = raw.get()[target];
            DevicePtr device(LIBMTP_Open_Raw_Device_Uncached(&entry));
            // The wanted phone is known here, so a failed open is reported for it and the search
            // through the other phones below is not tried.
            if (!device)
                throw BridgeError(unreadableLine(target, entry), kExitDeviceGone);
            _device = std::move(device);
            return;
        }
        // A phone whose USB serial cannot be read: its MTP serial is the last way to tell.
        for (int i = 0; i < count; ++i) {
            LIBMTP_raw_device_t &entry = raw.get()[i];
            // A phone with a readable USB serial was already compared above and did not match, so
            // it is passed over without being opened. One that is opened here and proves to be
            // another phone is released at the end of the round.
            if (!usbSerial(entry).empty())
                continue;
            DevicePtr device(LIBMTP_Open_Raw_Device_Uncached(&entry));
            if (device && takeString(LIBMTP_Get_Serialnumber(device.get())) == selector) {
                _device = std::move(device);
                return;
            }
        }
        throw BridgeError("device not found: " + selector, kExitDeviceGone);
    }

    // The open read the storages already; every path of the run is resolved against that list.
    std::vector<StorageRecord> storages() override
    {
        // open() must have succeeded before this and the calls below, since they use _device
        // without a check.
        if (_storages)
            return *_storages;
        if (!_device->storage && LIBMTP_Get_Storage(_device.get(), LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0)
            fail("LIBMTP_Get_Storage failed");
        std::vector<StorageRecord> out;
        for (LIBMTP_devicestorage_t *s = _device->storage; s; s = s->next) {
            out.push_back({s->id, s->StorageDescription ? s->StorageDescription : "",
                           s->VolumeIdentifier ? s->VolumeIdentifier : ""});
        }
        // Kept only after a successful read, so a failed one is tried again on the next call.
        _storages = out;
        return out;
    }

    std::vector<ObjectRecord> children(uint32_t storage, uint32_t parent) override
    {
        LIBMTP_file_t *list = LIBMTP_Get_Files_And_Folders(_device.get(), storage, parent);
        std::vector<ObjectRecord> out;
        // Null stands for an empty folder as well as for a failure, and only the error stack tells
        // them apart. That is why errors must be cleared once handled: an old one left there would
        // turn the next empty folder into a failure.
        if (!list) {
            const std::string errors = takeErrors();
            if (!errors.empty())
                throw BridgeError("LIBMTP_Get_Files_And_Folders failed: " + errors);
            return out;
        }
        while (list) {
            // Each entry is freed at the end of its round, so the link to the next one is read
            // while this one is still alive.
            FilePtr file(list);
            list = list->next;
            ObjectRecord record;
            record.id = file->item_id;
            record.name = file->filename ? file->filename : "";
            record.folder = file->filetype == LIBMTP_FILETYPE_FOLDER;
            record.size = file->filesize;
            record.modified = static_cast<int64_t>(file->modificationdate);
            out.push_back(record);
        }
        return out;
    }

    void download(uint32_t, const ObjectRecord &object, const std::string &localPath) override
    {
        if (LIBMTP_Get_File_To_File(_device.get(), object.id, localPath.c_str(), nullptr, nullptr) != 0)
            fail("LIBMTP_Get_File_To_File failed for " + object.name);
    }

    uint32_t upload(uint32_t storage, uint32_t parent, const std::string &name, const std::string &localPath,
                    uint64_t size) override
    {
        FilePtr file(LIBMTP_new_file_t());
        // The name is copied with strdup because destroying the entry frees it with free(); a
        // pointer into the std::string would be freed wrongly.
        file->filename = strdup(name.c_str());
        file->filesize = size;
        file->filetype = fileTypeFor(name);
        // Android takes 0xFFFFFFFF for the top of a storage; 0 is no object and is refused.
        file->parent_id = parent;
        file->storage_id = storage;
        if (LIBMTP_Send_File_From_File(_device.get(), localPath.c_str(), file.get(), nullptr, nullptr) != 0)
            fail("LIBMTP_Send_File_From_File failed for " + name);
        // libmtp fills in the new object's id during the send, so it is read from the entry
        // afterwards.
        return file->item_id;
    }

    void rename(uint32_t, const ObjectRecord &object, const std::string &newName) override
    {
        // Setting a name needs libmtp's own file entry, which the record does not hold, so it is
        // fetched from the phone first. A failure here is a plain error and does not count as a
        // refusal.
        FilePtr file(LIBMTP_Get_Filemetadata(_device.get(), object.id));
        if (!file)
            fail("LIBMTP_Get_Filemetadata failed for " + object.name);
        if (LIBMTP_Set_File_Name(_device.get(), file.get(), newName.c_str()) != 0) {
            // Read before the phone is asked again, so that errors of the second request do not
            // mix with those of the rename.
            const std::string errors = takeErrors();
            // A refusal and a phone that went away fail alike: ask the phone something simple.
            if (LIBMTP_Get_Storage(_device.get(), LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) {
                // The text is dropped on purpose; the call is made to empty the stack, and the
                // message carries the errors of the rename itself.
                takeErrors();
                throw DeviceGone("device not found: the phone stopped answering during a rename (" + errors + ")");
            }
            throw RenameRefused("LIBMTP_Set_File_Name refused: " + errors);
        }
    }

    void remove(uint32_t, const ObjectRecord &object) override
    {
        if (LIBMTP_Delete_Object(_device.get(), object.id) != 0)
            fail("LIBMTP_Delete_Object failed for " + object.name);
    }

    uint32_t makeFolder(uint32_t storage, uint32_t parent, const std::string &name) override
    {
        // libmtp takes the folder name as a writable string and may alter it, so it gets a copy of
        // its own.
        std::unique_ptr<char, CFree> copy(strdup(name.c_str()));
        const uint32_t id = LIBMTP_Create_Folder(_device.get(), copy.get(), parent, storage);
        if (id == 0)
            fail("LIBMTP_Create_Folder failed for " + name);
        return id;
    }

private:
    // Returns the detected entries as an owned array and their number in count. No phone attached
    // is no error but a count of 0: devices() then answers an empty list, and open() throws.
    RawDevices detect(int &count)
    {
        LIBMTP_raw_device_t *raw = nullptr;
        count = 0;
        const LIBMTP_error_number_t error = LIBMTP_Detect_Raw_Devices(&raw, &count);
        if (error == LIBMTP_ERROR_NO_DEVICE_ATTACHED) {
            count = 0;
            return RawDevices(raw);
        }
        if (error != LIBMTP_ERROR_NONE)
            throw BridgeError(detectErrorText(error));
        return RawDevices(raw);
    }

    // Phrased so that the transport recognises a phone that is there but held by someone else.
    static std::string unreadableLine(int index, const LIBMTP_raw_device_t &entry)
    {
        const std::string vendor = entry.device_entry.vendor ? entry.device_entry.vendor : "an unknown vendor's";
        const std::string product = entry.device_entry.product ? entry.device_entry.product : "MTP device";
        const std::string serial = usbSerial(entry);
        return "Device " + std::to_string(index) + " (VID=" + hex4(entry.device_entry.vendor_id) + " and PID="
               + hex4(entry.device_entry.product_id) + ") is a " + vendor + " " + product
               + (serial.empty() ? std::string() : ", serial=" + serial)
               + ": unable to initialize device. Another program (the file manager, gvfs or an MTP app) may hold it:"
                 " close that program, unlock the phone and choose File transfer.";
    }

    // Joins the stacked errors with "; ", so two entries read "first; second", and empties the
    // stack so that the next failure reports its own errors alone.
    std::string takeErrors()
    {
        std::string text;
        for (LIBMTP_error_t *e = LIBMTP_Get_Errorstack(_device.get()); e; e = e->next) {
            if (!text.empty())
                text += "; ";
            text += e->error_text ? e->error_text : "(no text)";
        }
        LIBMTP_Clear_Errorstack(_device.get());
        return text;
    }

    // Throws in every case, and the attribute tells the compiler so; callers can go on after it as
    // if the failed call had succeeded. With what = "X failed" and one error "timeout" the message
    // is "X failed: timeout".
    [[noreturn]] void fail(const std::string &what)
    {
        const std::string errors = takeErrors();
        throw BridgeError(errors.empty() ? what : what + ": " + errors);
    }

    // Set by open() alone; devices() works on short-lived devices of its own.
    DevicePtr _device;
    // Empty until the first read, which keeps "not read yet" apart from a phone that offers no
    // storage.
    std::optional<std::vector<StorageRecord>> _storages;
};

} // namespace

std::unique_ptr<MtpStore> makeLibmtpStore()
{
    return std::make_unique<LibmtpStore>();
}

} // namespace mtpbridge
