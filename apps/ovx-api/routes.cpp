#include "routes.h"

#include "auth/api_key_guard.h"
#include "auth/master_key_guard.h"
#include "handlers/handlers.h"

namespace ovx::api {

http::Router build_router() {
  using http::Group;
  using Verb = boost::beast::http::verb;
  http::Router router;

  router.route(Group::Public, "/status", Verb::get, status)
      .route(Group::Public, "/docs", Verb::get, docs)
      .route(Group::Public, "/openapi.json", Verb::get, openapi)
      .route(Group::Public, "/health/live", Verb::get, health_live)
      .route(Group::Public, "/health/ready", Verb::get, health_ready);

  router.route(Group::Protected, "/keys/generate", Verb::post, generate_keys)
      .route(Group::Protected, "/encrypt", Verb::post, encrypt)
      .route(Group::Protected, "/decrypt", Verb::post, decrypt)
      .route(Group::Protected, "/audit", Verb::get, audit)
      .route(Group::Protected, "/usage", Verb::get, own_usage)
      .guard(Group::Protected, require_api_key);

  router.route(Group::Admin, "/admin/keys", Verb::post, create_api_key)
      .route(Group::Admin, "/admin/keys", Verb::get, list_api_keys)
      .route(Group::Admin, "/admin/keys/{id}", Verb::delete_, revoke_api_key)
      .route(Group::Admin, "/admin/keys/{id}/usage", Verb::get, api_key_usage)
      .guard(Group::Admin, require_master_key);

  return router;
}

}  // namespace ovx::api
