// The store's schema, applied in one call at every start. Every statement is conditional, so an
// existing file keeps its tables and rows unchanged.
#pragma once

namespace ovx::api {

extern const char* const kSchemaScript;

}  // namespace ovx::api
