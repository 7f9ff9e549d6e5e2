// Small XML element trees: read with expat (no DTD, no entities of its own),
// written in one canonical form:
//   attributes in the order they were added, & < > " and CR, LF, TAB
//   escaped in attributes, & < > and CR in content, childless and empty
//   elements as <a/>, nothing between elements, no declaration.
// That is the form the plug-in's XML facility writes, so what is signed here
// is what the plug-in gets when it serialises the element again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace extsvc {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string text;  // character data directly inside the element

  explicit XmlElement(std::string tag = {}) : name(std::move(tag)) {}
  const std::string* Attr(std::string_view key) const;
  const XmlElement* Child(std::string_view tag) const;  // first child with that tag
  XmlElement& Set(std::string key, std::string value);
  XmlElement& Set(std::string key, long long value);
  XmlElement& Add(XmlElement child);
};

// Nullopt with `error` set for text that is not well-formed, has a document
// type declaration, or nests deeper than the messages ever do.
std::optional<XmlElement> ParseXml(std::string_view text, std::string* error);

std::string SerializeXml(const XmlElement& element);

// Escapes text for an attribute value or for element content.
std::string EscapeAttribute(std::string_view text);
std::string EscapeContent(std::string_view text);

}  // namespace extsvc
