// The application's route table: which path and method go to which handler, behind which guard.
#pragma once

#include "http/router.h"

namespace ovx::api {

// Built once at startup; the state is bound when the server starts serving.
http::Router build_router();

}  // namespace ovx::api
