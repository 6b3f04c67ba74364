// The tinyxml2 functions the project calls, loaded from the system's tinyxml2 the first time a document is made.
//
// tinyxml2 is a C++ library: linked at start, it would bring the shared C++ runtime into every command, though only
// the device models' URDF files are XML. Its member functions are defined here in its place; each forwards to the
// library's own function, found by its mangled name and called with the object as its first argument, as the C++
// ABI passes `this`.
#include "zarn/on_demand/xml_document.hpp"

#include "on_demand/library.hpp"

#define REAL_MEMBER(mangled, type) \
  static const auto real = reinterpret_cast<type>(::zarn::sdk::on_demand::symbol("libtinyxml2.so.9", mangled))

namespace zarn::on_demand {

XmlDocument::XmlDocument() {
  REAL_MEMBER("_ZN8tinyxml211XMLDocumentC1EbNS_10WhitespaceE", void (*)(void*, bool, tinyxml2::Whitespace));
  real(storage_, true, tinyxml2::PRESERVE_WHITESPACE);
}

XmlDocument::~XmlDocument() {
  REAL_MEMBER("_ZN8tinyxml211XMLDocumentD1Ev", void (*)(void*));
  real(storage_);
}

}  // namespace zarn::on_demand

namespace tinyxml2 {

XMLError XMLDocument::Parse(const char* xml, size_t bytes) {
  REAL_MEMBER("_ZN8tinyxml211XMLDocument5ParseEPKcm", XMLError (*)(XMLDocument*, const char*, size_t));
  return real(this, xml, bytes);
}

const char* XMLDocument::ErrorStr() const {
  REAL_MEMBER("_ZNK8tinyxml211XMLDocument8ErrorStrEv", const char* (*)(const XMLDocument*));
  return real(this);
}

const char* XMLElement::Attribute(const char* name, const char* value) const {
  REAL_MEMBER("_ZNK8tinyxml210XMLElement9AttributeEPKcS2_", const char* (*)(const XMLElement*, const char*, const char*));
  return real(this, name, value);
}

const XMLElement* XMLNode::FirstChildElement(const char* name) const {
  REAL_MEMBER("_ZNK8tinyxml27XMLNode17FirstChildElementEPKc", const XMLElement* (*)(const XMLNode*, const char*));
  return real(this, name);
}

const XMLElement* XMLNode::NextSiblingElement(const char* name) const {
  REAL_MEMBER("_ZNK8tinyxml27XMLNode18NextSiblingElementEPKc", const XMLElement* (*)(const XMLNode*, const char*));
  return real(this, name);
}

const char* XMLNode::Value() const {
  REAL_MEMBER("_ZNK8tinyxml27XMLNode5ValueEv", const char* (*)(const XMLNode*));
  return real(this);
}

}  // namespace tinyxml2
