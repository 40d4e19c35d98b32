#include "opcua/ua_variant.h"

namespace vb::ua {

Variant::Variant() = default;
Variant::~Variant() = default;
Variant::Variant(const Variant &) = default;
Variant::Variant(Variant &&) noexcept = default;
Variant &Variant::operator=(const Variant &) = default;
Variant &Variant::operator=(Variant &&) noexcept = default;

bool Variant::operator==(const Variant &o) const {
  return data_ == o.data_ && array_ == o.array_ && dimensions_ == o.dimensions_;
}

DiagnosticInfo::DiagnosticInfo(const DiagnosticInfo &o)
    : symbolic_id(o.symbolic_id),
      namespace_uri(o.namespace_uri),
      locale(o.locale),
      localized_text(o.localized_text),
      additional_info(o.additional_info),
      inner_status(o.inner_status),
      inner(o.inner ? std::make_unique<DiagnosticInfo>(*o.inner) : nullptr) {}

DiagnosticInfo &DiagnosticInfo::operator=(const DiagnosticInfo &o) {
  if (this != &o) *this = DiagnosticInfo(o);
  return *this;
}

bool DiagnosticInfo::operator==(const DiagnosticInfo &o) const {
  if (symbolic_id != o.symbolic_id || namespace_uri != o.namespace_uri || locale != o.locale ||
      localized_text != o.localized_text || additional_info != o.additional_info ||
      inner_status != o.inner_status)
    return false;
  if (!inner || !o.inner) return !inner && !o.inner;
  return *inner == *o.inner;
}

}  // namespace vb::ua
