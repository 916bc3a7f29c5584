#pragma once
// The whole JSON library.
#include "json/bytestream.h"
#include "json/json_array.h"
#include "json/json_object.h"
#include "json/json_pair.h"
#include "json/json_string.h"
#include "json/json_value.h"
