/*
 * Builds an XmlElement tree from expat's callbacks and writes such a tree back as text. ParseXml
 * owns the parser and a ParseContext that the handlers share through expat's user data: OnStart
 * places an element and pushes it, OnText fills the one on top, OnEnd pops it. A handler that
 * refuses the input calls Fail, and ParseXml then returns nullopt with that message. Writing is a
 * recursive walk that puts attribute values and text through EscapeInto.
 */
#include "Xml.h"

#include <expat.h>

#include <memory>

namespace extsvc {
namespace {

// Up to 64 elements may be open at once and the 65th is refused, which also bounds the recursion
// of SerializeInto over a parsed tree.
constexpr size_t kMaxDepth = 64;

struct ParseContext {
  XML_Parser parser = nullptr;
  // The open elements, outermost first, as pointers into the tree under root. They stay valid
  // because only the children of the innermost open element grow, and by then its earlier children
  // are closed and off the stack.
  std::vector<XmlElement*> stack;
  std::optional<XmlElement> root;
  std::string error;
};

// Keeps the first message and makes XML_Parse return an error; XML_FALSE means that the parse
// cannot be resumed.
void Fail(ParseContext* context, std::string message) {
  if (context->error.empty()) context->error = std::move(message);
  XML_StopParser(context->parser, XML_FALSE);
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* context = static_cast<ParseContext*>(data);
  if (context->stack.size() >= kMaxDepth) return Fail(context, "elements nested too deeply");
  XmlElement element(name);
  for (const XML_Char** a = attributes; a && *a; a += 2) element.attributes.emplace_back(a[0], a[1]);
  XmlElement* placed = nullptr;
  if (context->stack.empty()) {
    context->root.emplace(std::move(element));
    placed = &*context->root;
  } else {
    auto& children = context->stack.back()->children;
    children.push_back(std::move(element));
    placed = &children.back();
  }
  context->stack.push_back(placed);
}

void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* context = static_cast<ParseContext*>(data);
  if (!context->stack.empty()) context->stack.pop_back();
}

// expat may split one run of text over several calls and does not null-terminate it, so each piece
// is appended by its length.
void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* context = static_cast<ParseContext*>(data);
  if (!context->stack.empty()) context->stack.back()->text.append(text, static_cast<size_t>(length));
}

void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Fail(static_cast<ParseContext*>(data), "document type declarations are not accepted");
}

void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  Fail(static_cast<ParseContext*>(data), "entity declarations are not accepted");
}

void EscapeInto(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // A parser turns a literal CR into LF, and a literal LF or TAB in an attribute into a space;
      // character references bring them back unchanged.
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

void SerializeInto(std::string& out, const XmlElement& element) {
  out += '<';
  out += element.name;
  for (const auto& [key, value] : element.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    EscapeInto(out, value, true);
    out += '"';
  }
  if (element.children.empty() && element.text.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  // The element's text is a single string, so it goes out ahead of the children, wherever its
  // pieces stood among them when parsed.
  EscapeInto(out, element.text, false);
  for (const XmlElement& child : element.children) SerializeInto(out, child);
  out += "</";
  out += element.name;
  out += '>';
}

}  // namespace

const std::string* XmlElement::Attr(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

const XmlElement* XmlElement::Child(std::string_view tag) const {
  for (const XmlElement& child : children) {
    if (child.name == tag) return &child;
  }
  return nullptr;
}

// Replaces an existing value in place, so the attribute keeps its position in the written form.
XmlElement& XmlElement::Set(std::string key, std::string value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  attributes.emplace_back(std::move(key), std::move(value));
  return *this;
}

XmlElement& XmlElement::Set(std::string key, long long value) { return Set(std::move(key), std::to_string(value)); }

XmlElement& XmlElement::Add(XmlElement child) {
  children.push_back(std::move(child));
  return *this;
}

std::optional<XmlElement> ParseXml(std::string_view text, std::string* error) {
  // The encoding named here overrides one that the text declares.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       XML_ParserFree);
  if (!parser) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  ParseContext context;
  context.parser = parser.get();
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = true;
  // Fed in slices so that texts past INT_MAX bytes cannot wrap the length.
  constexpr size_t kSlice = 1 << 20;
  // Runs at least once, so that empty text also reaches expat as a final call and is reported as
  // an error. A text of 2.5 MiB goes in as 1, 1 and 0.5 MiB, with only the last marked final.
  do {
    const size_t n = std::min(kSlice, text.size());
    const bool last = n == text.size();
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    text.remove_prefix(n);
  } while (!text.empty());
  if (!ok || !context.root) {
    // A handler's own message comes first, since expat would report only that parsing was aborted.
    if (error) {
      *error = !context.error.empty() ? context.error
               : ok                   ? std::string("no element")
                                      : std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                          std::to_string(XML_GetCurrentLineNumber(parser.get()));
    }
    return std::nullopt;
  }
  return std::move(context.root);
}

std::string SerializeXml(const XmlElement& element) {
  std::string out;
  SerializeInto(out, element);
  return out;
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  EscapeInto(out, text, true);
  return out;
}

std::string EscapeContent(std::string_view text) {
  std::string out;
  EscapeInto(out, text, false);
  return out;
}

}  // namespace extsvc
