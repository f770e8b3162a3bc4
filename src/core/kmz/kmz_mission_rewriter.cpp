#include "core/kmz/kmz_mission_rewriter.h"

#include "core/errors/app_error.h"
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_xml.h"
#include "core/platform/local_path_codec.h"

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

// A template nested deeper than this is not a mission template: DJI's is about six levels deep.
// Refusing it up front keeps every later step (which may recurse, and whose indented output grows
// with depth times length) cheap.
constexpr int kMaxTemplateDepth = 256;
// A real template is a few kilobytes; anything past this is not worth parsing to rewrite.
constexpr qint64 kMaxTemplateBytes = 8LL * 1024 * 1024;

AppError unreadableArchive(const QString &why)
{
    return AppError(QStringLiteral("Not a readable mission archive: ") + why);
}

bool deeperThan(const pugi::xml_node &root, int limit)
{
    bool tooDeep = false;
    forEachElementWithDepth(root, [&](const pugi::xml_node &, int depth) {
        if (depth > limit)
            tooDeep = true;
    });
    return tooDeep;
}

// Collects the written document and stops keeping text once it passes the limit.
class BoundedWriter : public pugi::xml_writer {
public:
    explicit BoundedWriter(qint64 limit) : _limit(limit) {}
    void write(const void *data, size_t size) override
    {
        if (_overflow)
            return;
        if (qint64(_out.size()) + qint64(size) > _limit) {
            _overflow = true;
            _out.clear();
            return;
        }
        _out.append(static_cast<const char *>(data), qsizetype(size));
    }
    bool overflowed() const { return _overflow; }
    QByteArray take() { return std::move(_out); }

private:
    qint64 _limit;
    bool _overflow = false;
    QByteArray _out;
};

// nullopt: the template is left as it is (not UTF-8, not XML). Throws AppError for a template
// that is built to hurt (nesting, size) rather than merely broken.
std::optional<QByteArray> _rewriteTemplateAuthorXml(const QByteArray &bytes, const QString &author)
{
    if (!isValidUtf8(bytes))
        return std::nullopt;
    if (markupDeeperThan(std::string_view(bytes.constData(), size_t(bytes.size())), kMaxTemplateDepth))
        throw unreadableArchive(QStringLiteral("the template is nested more than %1 levels deep").arg(kMaxTemplateDepth));
    pugi::xml_document doc;
    if (!parseDocument(doc, bytes.constData(), size_t(bytes.size()), pugi::encoding_utf8, nullptr))
        return std::nullopt;
    // The raw count is the gate; this one holds whatever the raw text looked like.
    if (deeperThan(doc, kMaxTemplateDepth))
        throw unreadableArchive(QStringLiteral("the template is nested more than %1 levels deep").arg(kMaxTemplateDepth));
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
    // Indentation adds at most two bytes per level to each line; with the depth bounded, a few
    // times the input is plenty for any real template.
    BoundedWriter out(4 * qint64(bytes.size()) + 64 * 1024);
    doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    if (out.overflowed())
        throw unreadableArchive(QStringLiteral("the rewritten template would be too large"));
    return out.take();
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
    const std::optional<QByteArray> bytes = readEntry(archive.handle(), entry->index, kMaxTemplateBytes);
    if (!bytes || bytes->isEmpty() || !isValidUtf8(*bytes))
        return std::nullopt;
    // Same refusal as the rewrite: a template built to be deep is not read at all.
    if (markupDeeperThan(std::string_view(bytes->constData(), size_t(bytes->size())), kMaxTemplateDepth))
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
    // An empty file would otherwise open as a new, empty archive and "succeed" with no bytes.
    if (kmzBytes.isEmpty())
        throw unreadableArchive(QStringLiteral("the file is empty"));
    // The archive is edited in place: libzip keeps entry order, names, comments and attributes, and
    // copies every entry that is not replaced without inflating it. Only templates are inflated,
    // one at a time, so a crafted archive of many large entries costs neither time nor memory.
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
            std::optional<QByteArray> rewritten;
            if (isTemplateName(name)) {
                zip_stat_t st;
                zip_stat_init(&st);
                if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)
                    && st.size > zip_uint64_t(kMaxTemplateBytes))
                    throw unreadableArchive(QStringLiteral("the template is too large"));
                if (const std::optional<QByteArray> bytes = readEntry(archive, i, kMaxTemplateBytes))
                    rewritten = _rewriteTemplateAuthorXml(*bytes, kRewrittenAuthor);
            }
            if (rewritten) {
                // libzip takes ownership of a malloc'd copy: it is written at zip_close, after this loop.
                // An empty entry gets no buffer at all (libzip would not free one of length 0).
                void *copy = nullptr;
                if (!rewritten->isEmpty()) {
                    copy = std::malloc(size_t(rewritten->size()));
                    if (!copy)
                        throw std::bad_alloc();
                    std::memcpy(copy, rewritten->constData(), size_t(rewritten->size()));
                }
                zip_source_t *entrySource = zip_source_buffer(archive, copy, zip_uint64_t(rewritten->size()), copy ? 1 : 0);
                if (!entrySource) {
                    std::free(copy);
                    fail(QStringLiteral("Cannot rewrite the mission archive: "));
                }
                if (zip_file_replace(archive, zip_uint64_t(i), entrySource, 0) != 0) {
                    zip_source_free(entrySource);
                    fail(QStringLiteral("Cannot rewrite the mission archive: "));
                }
                if (zip_set_file_compression(archive, zip_uint64_t(i), ZIP_CM_DEFLATE, 0) != 0)
                    fail(QStringLiteral("Cannot rewrite the mission archive: "));
            }
            // Every file is dated now; a changed date alone does not make libzip touch the data.
            if (zip_file_set_mtime(archive, zip_uint64_t(i), now, 0) != 0)
                fail(QStringLiteral("Cannot rewrite the mission archive: "));
        }
    });
}

} // namespace zelvo
