#pragma once
// The few XML answers the network transports read (WebDAV multistatus, S3 listings and errors), parsed into
// a small tree of elements by local name, namespaces dropped.
#include <string>
#include <string_view>
#include <vector>

namespace transport::internal {

struct XmlElement {
    std::string name; // the local name: "href" for <D:href>
    std::string text; // the character data directly inside it
    std::vector<XmlElement> children;

    // The first child of that name, or nullptr.
    const XmlElement* child(std::string_view childName) const;
    // The text of the first child of that name, empty when there is none.
    std::string childText(std::string_view childName) const;
};

// Throws TransportError(Garbage) naming `what` when the text is not well-formed XML.
XmlElement parseXml(std::string_view text, const std::string& what);

} // namespace transport::internal
