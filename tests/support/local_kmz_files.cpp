/*
 * Builds small ZIP archives in memory with libzip and puts them on disk as test fixtures.
 * makeLocalKmzBytes generates the entries, lets zip_close write them into a memory source and
 * reads that source back as bytes. writeLocalKmz passes those bytes to writeLocalFile, which sets
 * the modification time as its last step when one is given. A failed archive build or file write
 * throws std::runtime_error.
 */
#include "support/local_kmz_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <zip.h>

#include <stdexcept>
#include <string>

namespace zelvo::test {

namespace {

QByteArray waylinesXml(int waypoints)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
                     "<Document><Folder>\n";
    // KML puts longitude first. Both values grow by 0.001 degrees per waypoint, so index 2 gives
    // "8.502000,45.202000". A count of 0 leaves the Folder empty.
    for (int i = 0; i < waypoints; ++i) {
        xml += "<Placemark><Point><coordinates>" + QByteArray::number(8.5 + i * 0.001, 'f', 6) + ","
            + QByteArray::number(45.2 + i * 0.001, 'f', 6) + "</coordinates></Point>"
            + "<wpml:index>" + QByteArray::number(i) + "</wpml:index></Placemark>\n";
    }
    xml += "</Folder></Document></kml>\n";
    return xml;
}

void addEntry(zip_t *archive, const char *name, const QByteArray &data, bool store)
{
    // The final 0 tells libzip not to free the data: it keeps only the pointer, and the caller
    // still owns the bytes.
    zip_source_t *source = zip_source_buffer(archive, data.constData(), zip_uint64_t(data.size()), 0);
    if (!source)
        throw std::runtime_error("zip_source_buffer failed");
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
    if (index < 0) {
        // A successful zip_file_add hands the source to the archive, so it is freed here only on
        // failure.
        zip_source_free(source);
        throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(archive));
    }
    zip_set_file_compression(archive, zip_uint64_t(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
}

} // namespace

QByteArray makeLocalKmzBytes(const LocalKmzSpec &spec)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        throw std::runtime_error("zip_source_buffer_create failed");
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);
        throw std::runtime_error("zip_open_from_source failed");
    }
    // The archive took over the first reference and drops it when it closes. This second one keeps
    // the buffer alive for reading back, and every path below must release it.
    zip_source_keep(buffer);

    // The data must outlive zip_close, which is when libzip reads it.
    const QByteArray templateKml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
                                   "<author>test</author></Document></kml>\n";
    const QByteArray waylines = waylinesXml(spec.waypoints);
    QByteArray padding(spec.paddingBytes, Qt::Uninitialized);
    for (int i = 0; i < padding.size(); ++i)
        padding[i] = char(QRandomGenerator::global()->bounded(256));

    addEntry(archive, "wpmz/template.kml", templateKml, false);
    if (!spec.withoutWaylines)
        addEntry(archive, "wpmz/waylines.wpml", waylines, false);
    // Stored without compression, so the archive grows by paddingBytes plus the entry's own
    // headers.
    if (!padding.isEmpty())
        addEntry(archive, "wpmz/res/padding.bin", padding, true);

    // A failed zip_close leaves the archive open, so it has to be discarded before our own
    // reference is released.
    if (zip_close(archive) < 0) {
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("zip_close failed");
    }

    QByteArray bytes;
    zip_stat_t stat;
    if (zip_source_open(buffer) < 0 || zip_source_stat(buffer, &stat) < 0) {
        zip_source_free(buffer);
        throw std::runtime_error("reading the archive back failed");
    }
    bytes.resize(qsizetype(stat.size));
    const zip_int64_t read = zip_source_read(buffer, bytes.data(), stat.size);
    zip_source_close(buffer);
    zip_source_free(buffer);
    // Also catches a read error, since -1 never equals the size.
    if (read != zip_int64_t(stat.size))
        throw std::runtime_error("short read of the archive");
    return bytes;
}

void setLocalFileModifiedAt(const QString &path, const QDateTime &modifiedAt)
{
    // ReadWrite does not truncate, so the contents survive, and setFileTime needs an open file.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(modifiedAt, QFileDevice::FileModificationTime))
        throw std::runtime_error("cannot set the modification time of " + path.toStdString());
}

void writeLocalFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modifiedAt)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    // Close before setting the time: a later flush of buffered bytes would overwrite the
    // modification time.
    file.close();
    if (modifiedAt)
        setLocalFileModifiedAt(path, *modifiedAt);
}

void writeLocalKmz(const QString &path, int waypoints, std::optional<QDateTime> modifiedAt)
{
    LocalKmzSpec spec;
    spec.waypoints = waypoints;
    writeLocalFile(path, makeLocalKmzBytes(spec), modifiedAt);
}

} // namespace zelvo::test
