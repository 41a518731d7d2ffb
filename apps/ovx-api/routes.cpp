#include "routes.h"

#include "auth/api_key_guard.h"
#include "auth/master_key_guard.h"
#include "handlers/handlers.h"
#include "handlers/keyring_handlers.h"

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
      .route(Group::Protected, "/keyring", Verb::post, keyring_create)
      .route(Group::Protected, "/keyring", Verb::get, keyring_list)
      .route(Group::Protected, "/keyring/{name}", Verb::get, keyring_describe)
      .route(Group::Protected, "/keyring/{name}", Verb::patch, keyring_update)
      .route(Group::Protected, "/keyring/{name}", Verb::delete_, keyring_delete)
      .route(Group::Protected, "/keyring/{name}/rotate", Verb::post, keyring_rotate)
      .route(Group::Protected, "/keyring/{name}/encrypt", Verb::post, keyring_encrypt)
      .route(Group::Protected, "/keyring/{name}/decrypt", Verb::post, keyring_decrypt)
      .route(Group::Protected, "/keyring/{name}/rewrap", Verb::post, keyring_rewrap)
      .route(Group::Protected, "/keyring/{name}/datakey", Verb::post, keyring_datakey)
      .route(Group::Protected, "/keyring/{name}/export", Verb::get, keyring_export)
      .guard(Group::Protected, require_api_key);

  router.route(Group::Admin, "/admin/keys", Verb::post, create_api_key)
      .route(Group::Admin, "/admin/keys", Verb::get, list_api_keys)
      .route(Group::Admin, "/admin/keys/{id}", Verb::delete_, revoke_api_key)
      .route(Group::Admin, "/admin/keys/{id}/usage", Verb::get, api_key_usage)
      .route(Group::Admin, "/admin/keys/{id}/reroll", Verb::post, reroll_api_key)
      .route(Group::Admin, "/admin/keyring", Verb::get, admin_keyring_list)
      .guard(Group::Admin, require_master_key);

  return router;
}

}  // namespace ovx::api
