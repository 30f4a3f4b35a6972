#include "app/runtime.hpp"

namespace app {

Runtime::Runtime(const common::Environment& environment)
    : Runtime(environment, std::make_shared<library::credential::SecretServiceStore>()) {}

Runtime::Runtime(const common::Environment& environment,
                 std::shared_ptr<library::credential::SecretStore> store)
    : credentials_(std::make_shared<library::credential::Credentials>(std::move(store)))
    , runs_(environment) {}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop(std::chrono::milliseconds bound) {
    // The drivers first: a pausing bring-in still writes its cursor through the library's pool, and
    // a runner driver records through it until it sees the quit.
    runs_.stop(bound);
    runners_.stop();
    upkeep_.stop(bound);
    pictures_.stop();
    backups_.stop();
}

} // namespace app
