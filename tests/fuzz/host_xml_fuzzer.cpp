// The host's XML reader on any text: the tree is walked with the readers a
// plug-in uses, and what the serialiser writes of it reads back to the same
// bytes.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

// The copy takes the reported length, not the first zero byte, as its end, and outlives the host
// string, which is destroyed on return.
std::string Serialized(XmlElem root) {
  CHostByteString out;
  HostXmlSerialize(root, out);
  return std::string(HostByteStringGetCStr(out), static_cast<size_t>(HostByteStringGetLength(out)));
}

// Visits the tree depth first and throws the answers away: the readers only have to survive any
// tree the parser accepts. The root has depth 0 and children are entered while depth is below 300,
// so the deepest element visited has depth 300 and the recursion stays bounded.
void Walk(XmlElem element, int depth) {
  CHostByteString tag;
  HostXmlGetTagName(element, 0, tag);
  CHostWideString text;
  HostXmlGetContent(element, 0, text);
  for (const char* name : {"version", "Method", "type", "id"}) {
    CHostWideString value;
    HostXmlGetAttr(element, name, value);
    int32_t number = -1;
    HostXmlGetAttrInt(element, name, &number);
  }
  const char* name = HostByteStringGetCStr(tag);
  if (name && *name) {
    // Asks for the last child with the element's own tag. With no such child it still asks for
    // index 0, so the lookup that finds nothing is run too.
    const int32_t same = HostXmlCountChildrenByTag(element, nullptr, name);
    HostXmlFindChildAt(element, nullptr, name, same > 0 ? same - 1 : 0);
  }
  const int32_t count = HostXmlCountChildren(element);
  for (int32_t i = 0; i < count && depth < 300; ++i)
    if (XmlElem child = HostXmlGetChild(element, i)) Walk(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::BondPlugin();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HandleCheck handles;
  XmlElem root = HostXmlParse(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), 0, nullptr);
  if (!root) return 0;
  Walk(root, 0);
  const std::string once = Serialized(root);
  HostXmlRelease(root);
  XmlElem again = HostXmlParse(once.data(), static_cast<uint32_t>(once.size()), 0, nullptr);
  if (!again) {
    std::fprintf(stderr, "the serialiser wrote what the reader refuses:\n%s\n", once.c_str());
    std::abort();
  }
  const std::string twice = Serialized(again);
  HostXmlRelease(again);
  // The second text is compared with the first, not with the input, whose spacing or quoting the
  // serialiser need not keep.
  if (twice != once) {
    std::fprintf(stderr, "serialised, read and serialised again, the text changed:\n%s\n%s\n", once.c_str(),
                 twice.c_str());
    std::abort();
  }
  return 0;
}
