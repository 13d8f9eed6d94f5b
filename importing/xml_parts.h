#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <span>
#include <string_view>

namespace corvane {

// Names as the workbook reader sees them: "uri\nlocal" for a name in a namespace, "local"
// alone for one without.
inline constexpr char XML_NS_SEPARATOR = '\n';

// Deeper nesting than this is refused by both readers: no workbook part comes near it, and a
// hostile one would otherwise make every reader's stack grow without bound.
inline constexpr size_t MAX_XML_DEPTH = 10'000;

struct XmlAttribute {
    std::string_view name;
    std::string_view value;  // UTF-8, references resolved, white space normalised
};

// The namespaces in scope where the quick reader stands.
class XmlScope {
public:
    virtual ~XmlScope() = default;
    // The namespace a prefix is bound to ("" for the default one); nullopt when unbound.
    virtual std::optional<std::string_view> namespace_of(std::string_view prefix) const = 0;
};

// Receives the elements and character data of one part, in document order.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, std::span<const XmlAttribute> attrs) = 0;
    virtual void end() = 0;
    virtual void text(std::string_view utf8) { (void)utf8; }

    // While skim_ready is set, the quick reader offers the handler the text after each tag
    // so it can take a run of complete elements of a shape it knows, at speed. It returns
    // where it stopped (pos when it took nothing). What it takes must be well-formed, every
    // name in it must resolve as the reader would resolve it, and it must leave the handler
    // as the events for that text would. Only the quick reader calls it.
    virtual size_t skim(std::string_view doc, size_t pos, const XmlScope& scope) {
        (void)doc;
        (void)scope;
        return pos;
    }
    bool skim_ready = false;

    // Set by a handler to stop reading; the text is what the user is shown.
    QString failure;
};

// A quick reader for the plain XML that spreadsheet programs write: UTF-8, no DTD, no CDATA,
// no processing instructions past the declaration, only the predefined entities. Returns
// false, having possibly called the handler, as soon as the text steps outside that subset
// or is not well-formed; the part must then be read again, with a fresh handler, by
// parse_xml_full, which decides.
bool parse_xml_quick(std::string_view bytes, XmlHandler& handler);

// The complete reader (expat): every encoding expat knows, entity declarations refused.
// Throws ImportError naming the part when it is not well-formed or the handler failed.
void parse_xml_full(const QByteArray& bytes, const QString& part, XmlHandler& handler);

}  // namespace corvane
