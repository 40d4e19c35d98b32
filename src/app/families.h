// The protocol families of the channels: each library that speaks one
// registers its table in the tag database's registry, before the device
// configuration loads and before any channel thread runs.
#pragma once

namespace vb::app {

// Registers every family (again: registration replaces the entries).
void register_protocol_families();

}  // namespace vb::app
