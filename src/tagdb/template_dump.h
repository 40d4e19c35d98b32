// A parsed template as JSON, for the template check tool and for reading a
// record in tests: identity, protocol settings, poll entries, points with
// their rules, and adapter functions. prot_type is the protocol the record
// was parsed for; it says how to read the protocol records.
#pragma once

#include "common/json.h"
#include "tagdb/template.h"

vb::JsonPtr template_to_json(const template_t *t, int prot_type);
