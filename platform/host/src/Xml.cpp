// XML element trees over expat, with a canonical serializer: what it writes
// parses back into the same tree and serialises to the same bytes.
//
// Children of an element are elements and text nodes in document order.
// Indexes (count, get, insert, remove) count elements and text nodes, except
// text that is white space only: that is formatting between elements, kept
// in place for the serializer but never counted, so a formatted text indexes
// like a compact one. Lookups by tag see elements only.
//
// A tree is one live handle ("XmlElem"): a parsed or new element counts until
// it is released or appended into another tree, whose root then owns it.
#include <expat.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Handles.h"
#include "win32/text.h"

namespace qhost {
namespace {

// Parsing refuses larger texts and deeper nesting than any of the system's
// formats needs, so hostile input costs bounded memory and no deep recursion.
constexpr size_t kMaxInputBytes = size_t{16} << 20;
constexpr size_t kMaxDepth = 256;
constexpr const char* kKind = "XmlElem";

// Where the last lookup by index among a node's children ended: the
// index-th counted child, or element named `name`, stands at `position`.
struct Cursor {
  bool valid = false;
  bool byName = false;
  std::string name;
  int32_t index = 0;
  size_t position = 0;
};

struct Node {
  bool isText = false;
  std::string name;  // as in the source, prefix included ("p:tag")
  std::vector<std::pair<std::string, std::u16string>> attributes;  // in order first set
  std::u16string text;                                               // text nodes
  std::vector<Node*> children;                                       // owned
  Node* parent = nullptr;
  // Walking the children one index after the other (either way) steps from
  // here instead of from the first child. Any change of the children drops it.
  Cursor cursor;
};

// One lock over all trees: handles are checked against the live set, and
// trees may be used from worker threads.
std::mutex& Lock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<Node*>& Live() {
  static auto* live = new std::unordered_set<Node*>;
  return *live;
}

Node* NewNode() {
  auto* node = new Node;
  Live().insert(node);
  return node;
}

void Destroy(Node* root) {
  std::vector<Node*> pending{root};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), node->children.begin(), node->children.end());
    Live().erase(node);
    delete node;
  }
}

Node* Find(XmlElem handle, const char* operation) {
  auto* node = reinterpret_cast<Node*>(handle);
  if (!node || !Live().count(node)) {
    Host::Instance().HandleError(std::string(operation) + " on a " + (node ? "dead " : "null ") + kKind);
    return nullptr;
  }
  return node;
}
Node* FindElement(XmlElem handle, const char* operation) {
  Node* node = Find(handle, operation);
  if (node && node->isText) {
    Host::Instance().HandleError(std::string(operation) + " on a text node");
    return nullptr;
  }
  return node;
}
XmlElem Handle(Node* node) { return reinterpret_cast<XmlElem>(node); }

void SetWide(WStr out, std::u16string text, const char* operation) {
  if (!out) return;
  if (auto* s = WideStrings().Get(out, operation)) s->text = std::move(text);
}

// -- names and text

bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
bool IsFormatting(const Node* node) {
  if (!node->isText) return false;
  for (char16_t c : node->text) {
    if (!IsXmlSpace(c)) return false;
  }
  return true;
}
bool Counts(const Node* node) { return !IsFormatting(node); }

// An XML name as the serializer may write it: ASCII name characters or any
// well-formed UTF-8 beyond ASCII.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool more = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!start && (i == 0 || !more)) return false;
  }
  return qw::WideToUtf8(qw::Utf8ToWide(name)) == name;
}

std::string QualifiedName(const char* prefix, const char* name) {
  std::string result;
  if (prefix && *prefix) {
    result = prefix;
    result += ':';
  }
  result += name;
  return result;
}

// Characters XML 1.0 cannot carry, not even as references, become U+FFFD
// when they enter a tree, so every tree serialises to well-formed text.
std::u16string Sanitise(std::u16string_view text) {
  std::u16string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t c = out[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      ++i;
    } else if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0xD800 && c <= 0xDFFF) ||
               c == 0xFFFE || c == 0xFFFF) {
      out[i] = 0xFFFD;
    }
  }
  return out;
}

void EscapeInto(std::u16string& out, std::u16string_view text, bool attribute) {
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'\r': out += u"&#13;"; break;  // the parser would turn a bare CR into LF
      case u'"':
        out += attribute ? u"&quot;" : u"\"";
        break;
      case u'\n':  // attribute values normalise bare white space to blanks
        out += attribute ? u"&#10;" : u"\n";
        break;
      case u'\t':
        out += attribute ? u"&#9;" : u"\t";
        break;
      default: out += c;
    }
  }
}

std::string Serialise(const Node* root) {
  std::u16string out;
  // Writes the start of a node; true when its children follow.
  auto open = [&out](const Node* node) {
    if (node->isText) {
      EscapeInto(out, node->text, false);
      return false;
    }
    const std::u16string name = qw::Utf8ToWide(node->name);
    out += u'<';
    out += name;
    for (const auto& [key, value] : node->attributes) {
      out += u' ';
      out += qw::Utf8ToWide(key);
      out += u"=\"";
      EscapeInto(out, value, true);
      out += u'"';
    }
    if (node->children.empty()) {
      out += u"/>";
      return false;
    }
    out += u'>';
    return true;
  };
  struct Frame {
    const Node* node;
    size_t next;
  };
  std::vector<Frame> stack;
  if (open(root)) stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->children.size()) {
      out += u"</";
      out += qw::Utf8ToWide(frame.node->name);
      out += u'>';
      stack.pop_back();
      continue;
    }
    const Node* child = frame.node->children[frame.next++];
    if (open(child)) stack.push_back({child, 0});
  }
  return qw::WideToUtf8(out);
}

// -- child positions

int32_t CountOf(const Node* parent) {
  int32_t count = 0;
  for (const Node* child : parent->children) count += Counts(child) ? 1 : 0;
  return count;
}

// Position in `children` of the index-th counted child, or the size.
size_t PositionOf(const Node* parent, int32_t index) {
  int32_t seen = 0;
  for (size_t i = 0; i < parent->children.size(); ++i) {
    if (!Counts(parent->children[i])) continue;
    if (seen++ == index) return i;
  }
  return parent->children.size();
}

// Where a node inserted at `index` goes: after the counted child before it
// and one run of formatting, so removing a child and inserting at the same
// index puts the new child where the old one stood.
size_t InsertPosition(const Node* parent, int32_t index) {
  const int32_t count = CountOf(parent);
  if (index > count) index = count;
  size_t position = index <= 0 ? 0 : PositionOf(parent, index - 1) + 1;
  if (position < parent->children.size() && IsFormatting(parent->children[position])) ++position;
  return position;
}

// The index-th child that is counted (`name` null) or an element named
// `name`, found from the parent's cursor; null when there are fewer.
Node* SeekChild(Node* parent, int32_t index, const std::string* name) {
  if (index < 0) return nullptr;
  const auto matches = [name](const Node* child) {
    return name ? !child->isText && child->name == *name : Counts(child);
  };
  const std::vector<Node*>& children = parent->children;
  Cursor& cursor = parent->cursor;
  int32_t at = -1;  // the match at `position`; none before the first child
  size_t position = 0;
  if (cursor.valid && cursor.byName == (name != nullptr) && (!name || cursor.name == *name)) {
    at = cursor.index;
    position = cursor.position;
  }
  uint64_t steps = 0;
  if (index < at) {
    while (at > index) {
      --position;
      ++steps;
      if (matches(children[position])) --at;
    }
  } else if (index > at) {
    size_t next = at < 0 ? 0 : position + 1;
    for (; next < children.size(); ++next) {
      ++steps;
      if (matches(children[next]) && ++at == index) break;
    }
    if (next == children.size()) {
      Host::Instance().CountXmlChildSteps(steps);
      return nullptr;
    }
    position = next;
  }
  Host::Instance().CountXmlChildSteps(steps);
  cursor.valid = true;
  cursor.byName = name != nullptr;
  if (name) cursor.name = *name;
  cursor.index = index;
  cursor.position = position;
  return children[position];
}

Node* ChildAt(Node* parent, int32_t index) { return SeekChild(parent, index, nullptr); }
Node* ElementChild(Node* parent, const std::string& name, int32_t index) { return SeekChild(parent, index, &name); }

void ChildrenChanged(Node* parent) { parent->cursor.valid = false; }

// Only a detached root may join a tree, and never one below itself; a
// refusal is recorded and leaves both trees as they were.
bool CanAdopt(Node* parent, Node* child, const char* operation) {
  if (child->parent) {
    Host::Instance().HandleError(std::string(operation) + " of an XmlElem that belongs to a tree");
    return false;
  }
  for (const Node* up = parent; up; up = up->parent) {
    if (up == child) {
      Host::Instance().HandleError(std::string(operation) + " of an XmlElem into its own tree");
      return false;
    }
  }
  return true;
}

// -- parsing

struct ParseState {
  XML_Parser parser = nullptr;
  Node* root = nullptr;
  std::vector<Node*> open;
  std::string pendingText;  // UTF-8 character data not yet given a node
  bool refused = false;

  void Refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
  // Character data between two tags, comments and CDATA sections included,
  // becomes one text node.
  void FlushText() {
    if (pendingText.empty() || open.empty()) {
      pendingText.clear();
      return;
    }
    Node* parent = open.back();
    Node* text = NewNode();
    text->isText = true;
    text->text = qw::Utf8ToWide(pendingText);
    text->parent = parent;
    parent->children.push_back(text);
    pendingText.clear();
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* state = static_cast<ParseState*>(data);
  if (state->refused) return;
  if (state->open.size() >= kMaxDepth) {
    state->Refuse();
    return;
  }
  state->FlushText();
  Node* node = NewNode();
  node->name = name;
  for (size_t i = 0; attributes[i]; i += 2) node->attributes.emplace_back(attributes[i], qw::Utf8ToWide(attributes[i + 1]));
  if (state->open.empty()) {
    state->root = node;
  } else {
    node->parent = state->open.back();
    node->parent->children.push_back(node);
  }
  state->open.push_back(node);
}
// After a refusal expat may still report the end of the refused element.
void XMLCALL OnEnd(void* data, const XML_Char*) {
  auto* state = static_cast<ParseState*>(data);
  if (state->refused) return;
  state->FlushText();
  state->open.pop_back();
}
void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<ParseState*>(data);
  if (!state->refused && !state->open.empty()) state->pendingText.append(text, static_cast<size_t>(length));
}
// No DTD: a document type declaration, and with it every entity beyond the
// predefined ones, is refused.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ParseState*>(data)->Refuse();
}
void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<ParseState*>(data)->Refuse();
}
int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

XmlElem Parse(const char* utf8, uint32_t size, int32_t, void*) {
  if (!utf8 || size == 0 || size > kMaxInputBytes) return nullptr;
  // A leading UTF-8 byte-order mark is not expected but harmless: expat
  // skips one.
  const std::string_view text(utf8, size);

  std::lock_guard lock(Lock());
  ParseState state;
  // The encoding is fixed: a declaration naming another one does not count.
  state.parser = XML_ParserCreate("UTF-8");
  if (!state.parser) return nullptr;
  XML_SetUserData(state.parser, &state);
  XML_SetElementHandler(state.parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(state.parser, &OnText);
  XML_SetStartDoctypeDeclHandler(state.parser, &OnDoctype);
  XML_SetEntityDeclHandler(state.parser, &OnEntity);
  XML_SetExternalEntityRefHandler(state.parser, &OnExternalEntity);
  XML_SetParamEntityParsing(state.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool parsed =
      XML_Parse(state.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(state.parser);
  if (!parsed || state.refused || !state.root || !state.open.empty()) {
    if (state.root) Destroy(state.root);
    return nullptr;
  }
  Host::Instance().CountHandle(kKind, +1);
  return Handle(state.root);
}

// -- entries

XmlElem NewElementNs(const char* prefix, const char* tag) {
  if (!tag) return nullptr;
  std::string name = QualifiedName(prefix, tag);
  if (!ValidName(name)) return nullptr;
  std::lock_guard lock(Lock());
  Node* node = NewNode();
  node->name = std::move(name);
  Host::Instance().CountHandle(kKind, +1);
  return Handle(node);
}
XmlElem NewElement(const char* tag) { return NewElementNs(nullptr, tag); }

void Release(XmlElem root) {
  std::lock_guard lock(Lock());
  Node* node = Find(root, "HostXmlRelease");
  if (!node) return;
  if (node->parent) {
    // Its tree's root owns it; freeing it here would free it twice.
    Host::Instance().HandleError("HostXmlRelease of an XmlElem that belongs to a tree");
    return;
  }
  Destroy(node);
  Host::Instance().CountHandle(kKind, -1);
}

void GetTagName(XmlElem element, int32_t, BStr out) {
  std::string name;
  {
    std::lock_guard lock(Lock());
    if (Node* node = Find(element, "HostXmlGetTagName"); node && !node->isText) name = node->name;
  }
  if (out) {
    if (auto* s = ByteStrings().Get(out, "HostXmlGetTagName")) s->bytes = std::move(name);
  }
}

const std::u16string* AttributeOf(const Node* node, const std::string& name) {
  for (const auto& [key, value] : node->attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The attribute's value, or nothing when the element or attribute is absent.
bool ReadAttribute(XmlElem element, const char* prefix, const char* name, const char* operation,
                   std::u16string* value) {
  if (!name) return false;
  std::lock_guard lock(Lock());
  Node* node = Find(element, operation);
  if (!node) return false;
  const std::u16string* found = AttributeOf(node, QualifiedName(prefix, name));
  if (!found) return false;
  *value = *found;
  return true;
}

BOOL GetAttr(XmlElem element, const char* name, WStr out) {
  std::u16string value;
  const bool present = ReadAttribute(element, nullptr, name, "HostXmlGetAttr", &value);
  SetWide(out, std::move(value), "HostXmlGetAttr");
  return present ? 1 : 0;
}
void GetAttrNs(XmlElem element, const char* prefix, const char* name, WStr out) {
  std::u16string value;
  ReadAttribute(element, prefix, name, "HostXmlGetAttrNs", &value);
  SetWide(out, std::move(value), "HostXmlGetAttrNs");
}

// Numbers as the serializer writes them; surrounding white space is allowed.
template <class T>
bool ReadNumber(const std::u16string& text, T* value) {
  const std::u16string_view trimmed = qw::Trim(text);
  std::string ascii;
  for (char16_t c : trimmed) {
    if (c > 0x7F) return false;
    ascii += static_cast<char>(c);
  }
  if (ascii.empty()) return false;
  const char* begin = ascii.data();
  const char* end = begin + ascii.size();
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  T parsed{};
  const auto [at, error] = std::from_chars(begin, end, parsed);
  if (error != std::errc() || at != end) return false;
  *value = parsed;
  return true;
}

void GetAttrIntNs(XmlElem element, const char* prefix, const char* name, int32_t* value) {
  std::u16string text;
  if (value && ReadAttribute(element, prefix, name, "HostXmlGetAttrIntNs", &text)) ReadNumber(text, value);
}
void GetAttrInt(XmlElem element, const char* name, int32_t* value) {
  std::u16string text;
  if (value && ReadAttribute(element, nullptr, name, "HostXmlGetAttrInt", &text)) ReadNumber(text, value);
}
void GetAttrFloatNs(XmlElem element, const char* prefix, const char* name, float* value) {
  std::u16string text;
  if (value && ReadAttribute(element, prefix, name, "HostXmlGetAttrFloatNs", &text)) ReadNumber(text, value);
}

int32_t CountChildren(XmlElem element) {
  std::lock_guard lock(Lock());
  Node* node = Find(element, "HostXmlCountChildren");
  return node ? CountOf(node) : 0;
}
XmlElem GetChild(XmlElem element, int32_t index) {
  std::lock_guard lock(Lock());
  Node* node = Find(element, "HostXmlGetChild");
  return node ? Handle(ChildAt(node, index)) : nullptr;
}
XmlElem FindChildAt(XmlElem element, const char* prefix, const char* tag, int32_t index) {
  if (!tag) return nullptr;
  std::lock_guard lock(Lock());
  Node* node = Find(element, "HostXmlFindChildAt");
  return node ? Handle(ElementChild(node, QualifiedName(prefix, tag), index)) : nullptr;
}
XmlElem FindChild(XmlElem element, const char* prefix, const char* tag) {
  return FindChildAt(element, prefix, tag, 0);
}
int32_t CountChildrenByTag(XmlElem element, const char* prefix, const char* tag) {
  if (!tag) return 0;
  std::lock_guard lock(Lock());
  Node* node = Find(element, "HostXmlCountChildrenByTag");
  if (!node) return 0;
  const std::string name = QualifiedName(prefix, tag);
  int32_t count = 0;
  for (const Node* child : node->children) count += !child->isText && child->name == name ? 1 : 0;
  return count;
}

// The element's own text: its text children joined, without the text of
// elements below it.
void GetContent(XmlElem element, int32_t, WStr out) {
  std::u16string text;
  {
    std::lock_guard lock(Lock());
    if (Node* node = Find(element, "HostXmlGetContent")) {
      if (node->isText) {
        text = node->text;
      } else {
        for (const Node* child : node->children) {
          if (child->isText) text += child->text;
        }
      }
    }
  }
  SetWide(out, std::move(text), "HostXmlGetContent");
}

// Text next to a text node joins it, as it would after a round trip.
void InsertContent(XmlElem element, int32_t position, const WCHAR* text, int32_t) {
  if (!text || !*text) return;
  std::u16string value = Sanitise(text);
  std::lock_guard lock(Lock());
  Node* node = FindElement(element, "HostXmlInsertContent");
  if (!node) return;
  const size_t at = InsertPosition(node, position);
  auto& children = node->children;
  ChildrenChanged(node);  // a text may come to count
  if (at > 0 && children[at - 1]->isText) {
    children[at - 1]->text += value;
  } else if (at < children.size() && children[at]->isText) {
    children[at]->text.insert(0, value);
  } else {
    Node* child = NewNode();
    child->isText = true;
    child->text = std::move(value);
    child->parent = node;
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), child);
  }
}

void SetAttrText(XmlElem element, const char* name, std::u16string value, const char* operation) {
  if (!name || !ValidName(name)) return;
  std::lock_guard lock(Lock());
  Node* node = FindElement(element, operation);
  if (!node) return;
  for (auto& [key, current] : node->attributes) {
    if (key == name) {
      current = std::move(value);
      return;
    }
  }
  node->attributes.emplace_back(name, std::move(value));
}
void SetAttr(XmlElem element, const char* name, const WCHAR* value) {
  SetAttrText(element, name, Sanitise(value ? value : u""), "HostXmlSetAttr");
}
template <class T>
std::u16string NumberText(T value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::u16string(buffer, result.ptr);
}
void SetAttrInt(XmlElem element, const char* name, int32_t value) {
  SetAttrText(element, name, NumberText(value), "HostXmlSetAttrInt");
}
// The shortest text that reads back as the same float.
void SetAttrFloat(XmlElem element, const char* name, float value) {
  SetAttrText(element, name, NumberText(value), "HostXmlSetAttrFloat");
}

void InsertChild(XmlElem parent, int32_t index, XmlElem child) {
  std::lock_guard lock(Lock());
  Node* p = FindElement(parent, "HostXmlInsertChild");
  Node* c = Find(child, "HostXmlInsertChild");
  if (!p || !c || !CanAdopt(p, c, "HostXmlInsertChild")) return;
  const size_t at = InsertPosition(p, index);
  p->children.insert(p->children.begin() + static_cast<std::ptrdiff_t>(at), c);
  ChildrenChanged(p);
  c->parent = p;
  Host::Instance().CountHandle(kKind, -1);
}
void AppendChild(XmlElem parent, XmlElem child) { InsertChild(parent, INT32_MAX, child); }

// The removed child is freed with everything below it.
void RemoveChild(XmlElem parent, int32_t index) {
  std::lock_guard lock(Lock());
  Node* node = Find(parent, "HostXmlRemoveChild");
  if (!node || index < 0) return;
  const size_t at = PositionOf(node, index);
  if (at >= node->children.size()) return;
  Node* child = node->children[at];
  node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(at));
  ChildrenChanged(node);
  Destroy(child);
}

void Serialize(XmlElem root, BStr out) {
  std::string text;
  {
    std::lock_guard lock(Lock());
    if (Node* node = Find(root, "HostXmlSerialize")) text = Serialise(node);
  }
  if (out) {
    if (auto* s = ByteStrings().Get(out, "HostXmlSerialize")) s->bytes = std::move(text);
  }
}

}  // namespace

void DefineXmlEntries(Host& host) {
  using namespace entries;
  host.Define<HostXmlParse>(&Parse);
  host.Define<HostXmlNewElement>(&NewElement);
  host.Define<HostXmlNewElementNs>(&NewElementNs);
  host.Define<HostXmlRelease>(&Release);
  host.Define<HostXmlGetTagName>(&GetTagName);
  host.Define<HostXmlGetAttr>(&GetAttr);
  host.Define<HostXmlGetAttrNs>(&GetAttrNs);
  host.Define<HostXmlGetAttrInt>(&GetAttrInt);
  host.Define<HostXmlGetAttrIntNs>(&GetAttrIntNs);
  host.Define<HostXmlGetAttrFloatNs>(&GetAttrFloatNs);
  host.Define<HostXmlCountChildren>(&CountChildren);
  host.Define<HostXmlGetChild>(&GetChild);
  host.Define<HostXmlFindChild>(&FindChild);
  host.Define<HostXmlFindChildAt>(&FindChildAt);
  host.Define<HostXmlCountChildrenByTag>(&CountChildrenByTag);
  host.Define<HostXmlGetContent>(&GetContent);
  host.Define<HostXmlInsertContent>(&InsertContent);
  host.Define<HostXmlSetAttr>(&SetAttr);
  host.Define<HostXmlSetAttrInt>(&SetAttrInt);
  host.Define<HostXmlSetAttrFloat>(&SetAttrFloat);
  host.Define<HostXmlAppendChild>(&AppendChild);
  host.Define<HostXmlInsertChild>(&InsertChild);
  host.Define<HostXmlRemoveChild>(&RemoveChild);
  host.Define<HostXmlSerialize>(&Serialize);
}

}  // namespace qhost
