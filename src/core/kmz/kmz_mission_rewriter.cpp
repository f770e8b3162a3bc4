#include "core/kmz/kmz_mission_rewriter.h"

#include "core/errors/app_error.h"
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_xml.h"

#include <QRegularExpression>

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace zelvo {

namespace {

using namespace kmz;

const QString kRewrittenAuthor = QStringLiteral("zelvoBridge");

bool isTemplateName(const QByteArray &name)
{
    return endsWithLower(name, "template.kml");
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, no truncated sequence.
bool isValidUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        quint32 cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

template <typename F>
pugi::xml_node firstElement(const pugi::xml_node &root, F &&match)
{
    pugi::xml_node found;
    forEachDescendantElement(root, [&](const pugi::xml_node &node) {
        if (!match(node))
            return true;
        found = node;
        return false;
    });
    return found;
}

std::optional<QByteArray> _rewriteTemplateAuthorXml(const QByteArray &bytes, const QString &author)
{
    if (!isValidUtf8(bytes))
        return std::nullopt;
    pugi::xml_document doc;
    if (!parseDocument(doc, bytes.constData(), size_t(bytes.size()), pugi::encoding_utf8, nullptr))
        return std::nullopt;
    const QByteArray authorUtf8 = author.toUtf8();
    pugi::xml_node authorNode = firstElement(doc, [](const pugi::xml_node &n) { return localName(n) == "author"; });
    if (authorNode) {
        authorNode.remove_children();
        authorNode.append_child(pugi::node_pcdata).set_value(authorUtf8.constData());
    } else {
        pugi::xml_node document = firstElement(doc, [](const pugi::xml_node &n) { return localName(n) == "Document"; });
        if (!document)
            return bytes;
        pugi::xml_node added = document.prepend_child("wpml:author");
        added.append_child(pugi::node_pcdata).set_value(authorUtf8.constData());
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    const std::string text = out.str();
    return QByteArray(text.data(), qsizetype(text.size()));
}

} // namespace

std::optional<QString> KmzMissionRewriter::readTemplateAuthor(const QByteArray &kmzBytes)
{
    if (kmzBytes.isEmpty())
        return std::nullopt;
    ZipReader archive(kmzBytes);
    if (!archive.isOpen())
        return std::nullopt;
    const std::optional<ZipEntryInfo> entry = archive.findBySuffix("template.kml", true);
    if (!entry)
        return std::nullopt;
    const std::optional<QByteArray> bytes = archive.read(entry->index);
    if (!bytes || bytes->isEmpty() || !isValidUtf8(*bytes))
        return std::nullopt;
    pugi::xml_document doc;
    if (!parseDocument(doc, bytes->constData(), size_t(bytes->size()), pugi::encoding_utf8, nullptr))
        return std::nullopt;
    const pugi::xml_node author = firstElement(doc, [](const pugi::xml_node &n) { return localName(n) == "author"; });
    if (!author)
        return std::nullopt;
    const std::string text = innerText(author);
    const std::string_view t = trimmed(text);
    return QString::fromUtf8(t.data(), qsizetype(t.size()));
}

bool KmzMissionRewriter::authorContainsZelvo(const std::optional<QString> &author)
{
    static const QRegularExpression _zelvoPattern(QStringLiteral("zelvo"), QRegularExpression::CaseInsensitiveOption);
    if (!author || author->trimmed().isEmpty())
        return false;
    return _zelvoPattern.match(*author).hasMatch();
}

QByteArray KmzMissionRewriter::rewriteTemplateAuthor(const QByteArray &kmzBytes)
{
    // The archive is edited in place: libzip keeps entry order, names, comments and attributes, and
    // carries entries that are not replaced (folders, unreadable content) over without inflating them.
    return editArchive(kmzBytes, [](zip *archive) {
        const auto fail = [archive](const QString &what) {
            throw AppError(what + QString::fromUtf8(zip_strerror(archive)));
        };
        const time_t now = std::time(nullptr);
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const char *rawName = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
            if (!rawName)
                continue;
            const QByteArray name(rawName);
            if (name.endsWith('/'))
                continue;
            std::optional<QByteArray> bytes = readEntry(archive, i);
            if (!bytes)
                continue;
            if (isTemplateName(name)) {
                if (std::optional<QByteArray> rewritten = _rewriteTemplateAuthorXml(*bytes, kRewrittenAuthor))
                    bytes = std::move(rewritten);
            }
            // libzip takes ownership of a malloc'd copy: it is written at zip_close, after this loop.
            // An empty entry gets no buffer at all (libzip would not free one of length 0).
            void *copy = nullptr;
            if (!bytes->isEmpty()) {
                copy = std::malloc(size_t(bytes->size()));
                if (!copy)
                    throw std::bad_alloc();
                std::memcpy(copy, bytes->constData(), size_t(bytes->size()));
            }
            zip_source_t *entrySource = zip_source_buffer(archive, copy, zip_uint64_t(bytes->size()), copy ? 1 : 0);
            if (!entrySource) {
                std::free(copy);
                fail(QStringLiteral("Cannot rewrite the mission archive: "));
            }
            if (zip_file_replace(archive, zip_uint64_t(i), entrySource, 0) != 0) {
                zip_source_free(entrySource);
                fail(QStringLiteral("Cannot rewrite the mission archive: "));
            }
            if (zip_set_file_compression(archive, zip_uint64_t(i), ZIP_CM_DEFLATE, 0) != 0
                || zip_file_set_mtime(archive, zip_uint64_t(i), now, 0) != 0)
                fail(QStringLiteral("Cannot rewrite the mission archive: "));
        }
    });
}

} // namespace zelvo
