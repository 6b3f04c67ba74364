#pragma once
// A tinyxml2 document whose library is loaded the first time one is made (see libtinyxml2.cpp).

#include <tinyxml2.h>

#include <cstddef>
#include <new>

namespace zarn::on_demand {

// The library makes and destroys the document in place: its constructor and destructor are the library's own.
class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  tinyxml2::XMLDocument* operator->() { return std::launder(reinterpret_cast<tinyxml2::XMLDocument*>(storage_)); }

 private:
  alignas(tinyxml2::XMLDocument) std::byte storage_[sizeof(tinyxml2::XMLDocument)];
};

}  // namespace zarn::on_demand
