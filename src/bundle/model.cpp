/*
 * Turns the decrypted JSON array into a we_apdu_bundle. The array is deep-copied, one zeroed
 * command record is allocated per element, and read_command fills each record from its element in
 * the copy, so every name it keeps points into bundle-owned text. A failure anywhere destroys the
 * partly built bundle and returns the error stamped with the failing element's index. A command
 * takes its plan inline from ResponseDesc or responsePlan, while we_apdu_plan_from_json reads a
 * standalone plan object whose version key chooses between the same two forms. The destroy
 * functions wipe the APDU bytes and the JSON copy before freeing them.
 */
#include "bundle/model.h"

#include <sodium.h>

#include <cstring>

#include "foundation/alloc.h"
#include "foundation/codec.h"
#include "json/json_array.h"

namespace {

// Reason texts for the invalid-bundle errors below; the field name, when one is known, goes with
// them as a separate argument.
constexpr const char* kNotArray = "not_array";
constexpr const char* kEmptyBundle = "empty_bundle";
constexpr const char* kNotObject = "not_object";
constexpr const char* kMissingKey = "missing_key";
constexpr const char* kDuplicateKey = "duplicate_key";
constexpr const char* kWrongType = "wrong_type";
constexpr const char* kUnknownKey = "unknown_key";
constexpr const char* kUnregisteredType = "unregistered_type";
constexpr const char* kBadFingerprintFlag = "bad_fingerprint_flag";
constexpr const char* kTimeoutRange = "timeout_range";
constexpr const char* kBadHex = "bad_hex";
constexpr const char* kEmptyValue = "empty_value";
constexpr const char* kDualPlan = "dual_plan";
constexpr const char* kNoPlan = "no_plan";
constexpr const char* kBadVersion = "bad_version";

// Indexes both kCommandKeys and the members table in read_command, so its order must match the key
// list entry for entry.
enum CommandKey : size_t {
  kName,
  kApdu,
  kRequireFingerPrint,
  kRequireData,
  kResponseType,
  kResponseDesc,
  kResponsePlan,
  kTimeout,
  kChannel,
  kCommandKeyCount,
};
constexpr const char* kCommandKeys[kCommandKeyCount] = {"Name",         "Apdu",         "RequireFingerPrint",
                                                        "RequireData",  "ResponseType", "ResponseDesc",
                                                        "responsePlan", "Timeout",      "Channel"};

// Records which element of the bundle array the error belongs to; the element readers leave the
// index to this.
we_apdu_error at_index(we_apdu_error error, size_t index) {
  error.index = index;
  return error;
}

// Hex pairs with optional whitespace between pairs and at the ends. The output is allocated at the first byte.
we_apdu_error decode_apdu(const char* text, size_t length, we_apdu_command* command) {
  // Each byte takes two characters, so length / 2 + 1 always holds the output: "00 A4" (length 5)
  // gets 3 bytes and fills 2. Text of only spaces leaves apdu null and apdu_length 0, which
  // read_command reports as empty_value.
  size_t i = 0;
  while (true) {
    while (i < length && we_is_text_space(text[i])) ++i;
    if (i == length) return we_apdu_success();
    uint8_t byte = 0;
    // A lone last character, or a space between the two digits of a pair, fails here as bad_hex.
    if (i + 1 == length || !we_hex_pair(static_cast<uint8_t>(text[i]), static_cast<uint8_t>(text[i + 1]), &byte))
      return we_apdu_invalid("Apdu", kBadHex);
    // The command record arrives zeroed, so the first byte finds apdu null; later bytes reuse the
    // buffer.
    if (!command->apdu) {
      command->apdu = static_cast<uint8_t*>(we_malloc(length / 2 + 1));
      if (!command->apdu) return we_apdu_no_memory();
    }
    command->apdu[command->apdu_length++] = byte;
    i += 2;
  }
}

// Checks in two passes. The loop stores each member under its key slot and rejects unknown keys,
// repeats and wrong kinds in the order they appear. The checks after it demand the required keys
// in a fixed order (Name, Apdu, RequireFingerPrint, ResponseType, then the plan) whatever the JSON
// order was. Fields already filled stay in the command on failure and are freed with the bundle.
we_apdu_error read_command(const JsonValue* element, we_apdu_command* command) {
  if (element->kind != JSON_OBJECT) return we_apdu_invalid(nullptr, kNotObject);
  const JsonObject* object = element->object;
  // An empty object is reported as missing Name, the first required key.
  if (object->count == 0) return we_apdu_invalid("Name", kMissingKey);
  const JsonValue* members[kCommandKeyCount] = {};
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    const JsonValue* value = &pair->value;
    size_t k = 0;
    while (k < kCommandKeyCount && !we_json_key_is(&pair->key, kCommandKeys[k])) ++k;
    if (k == kCommandKeyCount) {
      // The key is passed through we_key_vocabulary_lookup rather than reported as given.
      return we_apdu_invalid(we_key_vocabulary_lookup(pair->key.data, pair->key.length), kUnknownKey);
    }
    const char* field = kCommandKeys[k];
    if (members[k]) return we_apdu_invalid(field, kDuplicateKey);
    members[k] = value;
    int64_t integer = 0;
    switch (k) {
      case kName:
      case kApdu:
      case kChannel:
        if (value->kind != JSON_STRING) return we_apdu_invalid(field, kWrongType);
        break;
      case kRequireFingerPrint:
        // Only the integers 0 and 1 pass; a boolean, a string or 2 all fail as
        // bad_fingerprint_flag.
        if (value->kind != JSON_NUMBER || !JsonValue_toIntegral(value, &integer) || (integer != 0 && integer != 1)) {
          return we_apdu_invalid(field, kBadFingerprintFlag);
        }
        command->require_fingerprint = integer == 1;
        break;
      case kRequireData:
        // RequireData may be of any kind except a number or an array; its value is not read here.
        if (value->kind == JSON_NUMBER || value->kind == JSON_ARRAY) return we_apdu_invalid(field, kWrongType);
        break;
      case kResponseType:
        if (value->kind != JSON_STRING) return we_apdu_invalid(field, kWrongType);
        // The parsed type lands in the command's plan, where we_apdu_parse hands it to the
        // evaluator.
        if (!we_response_type_parse(we_json_text(value), we_json_text_length(value), &command->plan.response_type)) {
          return we_apdu_invalid(field, kUnregisteredType);
        }
        break;
      case kResponseDesc:
      case kResponsePlan:
        // Only the kind is checked here; the plan itself is parsed after the loop, once it is
        // known that exactly one of the two is present.
        if (value->kind != JSON_OBJECT) return we_apdu_invalid(field, kNotObject);
        break;
      case kTimeout:
        // null counts as absent. A negative integer turns into a huge unsigned value and fails the
        // range check: -1 becomes 2^64-1, far above 120000.
        if (value->kind == JSON_NULL) break;
        if (value->kind != JSON_NUMBER || !JsonValue_toIntegral(value, &integer)) {
          return we_apdu_invalid(field, kWrongType);
        }
        if (static_cast<uint64_t>(integer) > WE_MAX_TIMEOUT_MS) return we_apdu_invalid(field, kTimeoutRange);
        command->timeout_ms = static_cast<uint64_t>(integer);
        break;
      default:
        break;
    }
  }
  if (!members[kName]) return we_apdu_invalid("Name", kMissingKey);
  if (we_json_text_length(members[kName]) == 0) return we_apdu_invalid("Name", kEmptyValue);
  if (!members[kApdu]) return we_apdu_invalid("Apdu", kMissingKey);
  we_apdu_error error = decode_apdu(we_json_text(members[kApdu]), we_json_text_length(members[kApdu]), command);
  if (!we_apdu_error_ok(&error)) return error;
  // Checked after decoding, so both "" and "  " end here as empty_value.
  if (command->apdu_length == 0) return we_apdu_invalid("Apdu", kEmptyValue);
  if (!members[kRequireFingerPrint]) return we_apdu_invalid("RequireFingerPrint", kMissingKey);
  if (!members[kResponseType]) return we_apdu_invalid("ResponseType", kMissingKey);
  // Exactly one plan form is allowed: both give dual_plan, neither gives no_plan.
  if (members[kResponseDesc] && members[kResponsePlan]) return we_apdu_invalid(nullptr, kDualPlan);
  if (!members[kResponseDesc] && !members[kResponsePlan]) return we_apdu_invalid(nullptr, kNoPlan);
  // A view, not a copy; it stays valid only while the bundle's JSON copy lives.
  command->name = we_json_text(members[kName]);
  command->name_length = we_json_text_length(members[kName]);
  // Absent, null and 0 all end up as the 30000 ms default.
  if (command->timeout_ms == 0) command->timeout_ms = WE_DEFAULT_TIMEOUT_MS;
  if (members[kResponseDesc]) {
    // has_desc or has_plan is set only after a successful parse; on failure the bundle is
    // destroyed by the caller's fail path anyway.
    command->plan.kind = 1;
    error = we_response_desc_from_json(members[kResponseDesc]->object, &command->plan.desc);
    if (!we_apdu_error_ok(&error)) return error;
    command->plan.has_desc = true;
  } else {
    command->plan.kind = 2;
    error = we_plan_v2_from_json(members[kResponsePlan]->object, &command->plan.plan);
    if (!we_apdu_error_ok(&error)) return error;
    command->plan.has_plan = true;
  }
  return we_apdu_success();
}

// The APDU bytes are wiped before they are freed, and the record is zeroed afterwards so its
// pointers are null.
void destroy_command(we_apdu_command* command) {
  if (command->apdu) {
    sodium_memzero(command->apdu, command->apdu_length);
    we_free(command->apdu);
  }
  we_apdu_plan_destroy(&command->plan);
  std::memset(command, 0, sizeof *command);
}

}  // namespace

// Both parts are destroyed whatever kind says; the from_json functions zero the record first, so
// the unused part is all zero.
void we_apdu_plan_destroy(we_apdu_plan* plan) {
  if (!plan) return;
  we_response_desc_destroy(&plan->desc);
  we_plan_v2_destroy(&plan->plan);
  std::memset(plan, 0, sizeof *plan);
}

// Commands go first because their names point into the JSON copy, which is wiped item by item
// before it is destroyed. The fields are reset afterwards, so a second call finds nothing left to
// free.
void we_apdu_bundle_destroy(we_apdu_bundle* bundle) {
  if (!bundle) return;
  for (size_t i = 0; i < bundle->count; ++i) destroy_command(&bundle->commands[i]);
  we_free(bundle->commands);
  if (bundle->json) {
    for (size_t i = 0; i < bundle->json->count; ++i) JsonValue_wipe(&bundle->json->items[i]);
    JsonArray_destroy(bundle->json);
    we_free(bundle->json);
  }
  bundle->commands = nullptr;
  bundle->json = nullptr;
  bundle->count = 0;
}

we_apdu_error we_apdu_bundle_from_json(const JsonArray* array, we_apdu_bundle* bundle) {
  // Zeroed first so that fail() can destroy the bundle from any point, even before the copy
  // exists.
  std::memset(bundle, 0, sizeof *bundle);
  if (!array) return we_apdu_invalid(nullptr, kNotArray);
  // An empty array is an error, so a parsed bundle holds at least one command.
  if (array->count == 0) return we_apdu_invalid(nullptr, kEmptyBundle);
  auto fail = [&](we_apdu_error e) {
    we_apdu_bundle_destroy(bundle);
    return e;
  };
  // The copy keeps the command names valid after the caller frees its own array.
  bundle->json = static_cast<JsonArray*>(we_malloc(sizeof(JsonArray)));
  if (!bundle->json) return fail(we_apdu_no_memory());
  JsonArray_init(bundle->json);
  if (!JsonArray_copy(bundle->json, array)) return fail(we_apdu_no_memory());
  // calloc leaves every command not yet read all zero, and count is set before the loop, so fail()
  // destroys read and unread records alike.
  bundle->commands = static_cast<we_apdu_command*>(we_calloc(bundle->json->count, sizeof(we_apdu_command)));
  if (!bundle->commands) return fail(we_apdu_no_memory());
  bundle->count = bundle->json->count;
  for (size_t i = 0; i < bundle->count; ++i) {
    we_apdu_error error = read_command(&bundle->json->items[i], &bundle->commands[i]);
    // The error names the failing element: a bad Apdu in the third command comes back with index
    // 2.
    if (!we_apdu_error_ok(&error)) return fail(at_index(error, i));
  }
  return we_apdu_success();
}

// Reads a standalone plan. Version 1 needs ResponseDesc, version 2 needs responsePlan, and the
// other form's key is rejected as bad_version. Name is only type-checked and is not kept. On
// failure the plan is not released here; has_desc and has_plan stay false and the caller releases
// it with we_apdu_plan_destroy.
we_apdu_error we_apdu_plan_from_json(const JsonObject* object, we_apdu_plan* plan) {
  std::memset(plan, 0, sizeof *plan);
  if (!object) return we_apdu_invalid(nullptr, kNotObject);
  if (object->count == 0) return we_apdu_invalid("version", kMissingKey);
  static constexpr const char* kKeys[] = {"version", "Name", "ResponseType", "ResponseDesc", "responsePlan"};
  // Slots follow kKeys, so members[3] is ResponseDesc and members[4] is responsePlan.
  const JsonValue* members[5] = {};
  int64_t version = 0;
  for (size_t i = 0; i < object->count; ++i) {
    const JsonPair* pair = &object->pairs[i];
    const JsonValue* value = &pair->value;
    size_t k = 0;
    while (k < 5 && !we_json_key_is(&pair->key, kKeys[k])) ++k;
    if (k == 5) return we_apdu_invalid(we_key_vocabulary_lookup(pair->key.data, pair->key.length), kUnknownKey);
    if (members[k]) return we_apdu_invalid(kKeys[k], kDuplicateKey);
    members[k] = value;
    if (k == 0 && (value->kind != JSON_NUMBER || !JsonValue_toIntegral(value, &version))) {
      return we_apdu_invalid("version", kWrongType);
    }
    if (k == 1 && value->kind != JSON_STRING) return we_apdu_invalid("Name", kWrongType);
    if (k == 2) {
      if (value->kind != JSON_STRING) return we_apdu_invalid("ResponseType", kWrongType);
      if (!we_response_type_parse(we_json_text(value), we_json_text_length(value), &plan->response_type)) {
        return we_apdu_invalid("ResponseType", kUnregisteredType);
      }
    }
    if (k >= 3 && value->kind != JSON_OBJECT) return we_apdu_invalid(kKeys[k], kNotObject);
  }
  if (!members[0]) return we_apdu_invalid("version", kMissingKey);
  // Checked after the loop, so a missing version is reported before an unsupported one such as 3.
  if (version != 1 && version != 2) return we_apdu_invalid(nullptr, kBadVersion);
  if (!members[2]) return we_apdu_invalid("ResponseType", kMissingKey);
  // kind is set before the form checks below, so a plan that then fails may still carry it.
  plan->kind = static_cast<int>(version);
  if ((version == 1 && members[4]) || (version == 2 && members[3])) return we_apdu_invalid(nullptr, kBadVersion);
  we_apdu_error error = we_apdu_success();
  if (version == 1) {
    if (!members[3]) return we_apdu_invalid(nullptr, kNoPlan);
    error = we_response_desc_from_json(members[3]->object, &plan->desc);
    plan->has_desc = we_apdu_error_ok(&error);
  } else {
    if (!members[4]) return we_apdu_invalid(nullptr, kNoPlan);
    error = we_plan_v2_from_json(members[4]->object, &plan->plan);
    plan->has_plan = we_apdu_error_ok(&error);
  }
  return error;
}
