#include "store_engine.h"

namespace ovx::api::testing {

std::unique_ptr<StoreEngine> make_sqlite_engine();
std::unique_ptr<StoreEngine> make_postgres_engine(std::string& skip);

std::unique_ptr<StoreEngine> make_store_engine(const std::string& name, std::string& skip) {
  if (name == "sqlite") return make_sqlite_engine();
  if (name == "postgres") return make_postgres_engine(skip);
  skip = "no store engine named " + name;
  return nullptr;
}

}  // namespace ovx::api::testing
