// The bundle reader over arbitrary JSON texts: never a crash or leak, and a bundle that reads is whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bundle/model.h"
#include "json/json.h"

namespace {

// Aborts unless the bundle has at least one command and each command has a name, an APDU, a
// timeout in 1..WE_MAX_TIMEOUT_MS and plan limits within bounds.
void check_bundle(const we_apdu_bundle& bundle) {
  if (bundle.count == 0 || !bundle.commands || !bundle.json) std::abort();
  for (size_t i = 0; i < bundle.count; ++i) {
    const we_apdu_command& c = bundle.commands[i];
    if (c.name_length == 0 || c.apdu_length == 0 || !c.apdu) std::abort();
    if (c.timeout_ms < 1 || c.timeout_ms > WE_MAX_TIMEOUT_MS) std::abort();
    // Exactly one of a desc and a plan: both set or neither set aborts.
    if (c.plan.has_desc == c.plan.has_plan) std::abort();
    // The kind must agree with the flags, 1 for a desc and 2 for a plan.
    if (c.plan.kind != (c.plan.has_desc ? 1 : 2)) std::abort();
    if (c.plan.has_plan && (c.plan.plan.deepest > WE_V2_MAX_DEPTH || c.plan.plan.total_rules > WE_V2_MAX_RULES)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, data, size);
  JsonValue* value = nullptr;
  // Texts that are not JSON are not tested here; only parsed values reach the readers.
  if (!JsonValue_parse(&value, true, &stream)) return 0;
  if (value->kind == JSON_ARRAY) {
    we_apdu_bundle bundle;
    we_apdu_error error = we_apdu_bundle_from_json(value->array, &bundle);
    if (we_apdu_error_ok(&error)) {
      check_bundle(bundle);
    } else if (bundle.count || bundle.commands || bundle.json || !error.reason) {
      std::abort();  // a failed read leaves the bundle empty and says why
    }
    we_apdu_bundle_destroy(&bundle);
  } else if (value->kind == JSON_OBJECT) {
    // A top-level object goes to the plan reader alone.
    we_apdu_plan plan;
    we_apdu_error error = we_apdu_plan_from_json(value->object, &plan);
    // A failed plan read must leave neither flag set.
    if (!we_apdu_error_ok(&error) && (plan.has_desc || plan.has_plan)) std::abort();
    we_apdu_plan_destroy(&plan);
  }
  JsonValue_wipeAndFree(value);
  return 0;
}
