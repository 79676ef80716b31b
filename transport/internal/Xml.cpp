/*
 * Parses an XML answer with expat into an XmlElement tree. The start, end and character handlers
 * share a Builder whose stack holds the path of open elements, and each new element is appended to
 * the innermost one. Names keep only their local part, attributes are ignored, and parseXml
 * returns the single document element.
 */
#include "transport/internal/Xml.h"

#include "transport/Transport.h"

#include <expat.h>

#include <memory>

namespace transport::internal {
namespace {

struct Builder {
    XmlElement root;
    // The root is a holder for the document element. The stack's pointers stay valid because only
    // the innermost element's children grow, and a sibling is added only after the earlier one has
    // been closed.
    std::vector<XmlElement*> open{&root};
};

std::string localName(const char* name) {
    const std::string_view full(name);
    const size_t separator = full.rfind('|');
    // With the '|' separator expat reports "namespace|local"; a name with no namespace has no '|'
    // and is kept whole.
    return std::string(separator == std::string_view::npos ? full : full.substr(separator + 1));
}

void startElement(void* user, const char* name, const char**) {
    auto& builder = *static_cast<Builder*>(user);
    XmlElement* parent = builder.open.back();
    parent->children.push_back({localName(name), {}, {}});
    builder.open.push_back(&parent->children.back());
}

void endElement(void* user, const char*) {
    static_cast<Builder*>(user)->open.pop_back();
}

void characters(void* user, const char* text, int length) {
    // Text may arrive in several pieces, and it includes the whitespace between child elements.
    static_cast<Builder*>(user)->open.back()->text.append(text, static_cast<size_t>(length));
}

} // namespace

const XmlElement* XmlElement::child(std::string_view childName) const {
    for (const auto& element : children)
        if (element.name == childName) return &element;
    return nullptr;
}

std::string XmlElement::childText(std::string_view childName) const {
    const XmlElement* element = child(childName);
    return element ? element->text : std::string();
}

XmlElement parseXml(std::string_view text, const std::string& what) {
    struct Free {
        void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
    };
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, Free> parser(XML_ParserCreateNS(nullptr, '|'));
    if (!parser) throw std::bad_alloc();
    Builder builder;
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), startElement, endElement);
    XML_SetCharacterDataHandler(parser.get(), characters);
    // Empty input, or anything not forming one document element, fails as Garbage.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK ||
        builder.root.children.size() != 1)
        throw TransportError(ErrorKind::Garbage, what + ": the answer is not valid XML (" +
                                                     XML_ErrorString(XML_GetErrorCode(parser.get())) + ")");
    return std::move(builder.root.children.front());
}

} // namespace transport::internal
