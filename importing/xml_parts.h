#pragma once

#include <QByteArray>
#include <QString>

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

// Receives the elements and character data of one part, in document order.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, std::span<const XmlAttribute> attrs) = 0;
    virtual void end() = 0;
    virtual void text(std::string_view utf8) { (void)utf8; }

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
