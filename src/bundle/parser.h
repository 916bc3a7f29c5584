#pragma once
// The response-parsing entry: one card answer (status word removed) through one command's plan, into the JSON
// object the extension receives for that command.

#include "bundle/model.h"
#include "bundle/parser_v1.h"
#include "bundle/types.h"
#include "json/json_value.h"

// *object receives a heap object (free it with JsonObject_free) or stays null when no field was found.
we_apdu_error we_apdu_parse(const we_apdu_plan* plan, we_window answer, JsonObject** object);
