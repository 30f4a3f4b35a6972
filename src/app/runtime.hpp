#pragma once

// What one run of the program owns beside its library: the stored secrets with their caches, the
// record of the paths chosen in the choosers, the catalogue upkeep, the import drivers, the runner
// host of the open library and the automatic backups, with every thread they start. The desktop
// program and the test host each make one, hand it to the start-up, and stop it at exit, before the
// library engine closes: running bring-ins are asked to pause and are joined, runner runs quit and
// their drivers are joined, the upkeep tasks end and are joined, the look at the picture files ends
// at its next batch, and the backup loops end (a backup already running is finished first).

#include "backup/automatic.hpp"
#include "catalog/picture_check.hpp"
#include "import/intake/runs.hpp"
#include "library/credential.hpp"
#include "library/picked.hpp"
#include "rings/maintenance.hpp"
#include "runner_host/host.hpp"

#include <chrono>
#include <memory>

namespace app {

class Runtime {
public:
    // The secrets come from the Secret Service. `environment` is the one the program captured at
    // its start, which the import drivers read.
    explicit Runtime(const common::Environment& environment);
    Runtime(const common::Environment& environment,
            std::shared_ptr<library::credential::SecretStore> store);
    // Stops as stop() does.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Shared with every engine and pool that may ask for the private cluster's password; they do
    // not outlive the run.
    [[nodiscard]] const std::shared_ptr<library::credential::Credentials>& credentials() const {
        return credentials_;
    }

    [[nodiscard]] library::picked::Picked& picked() { return picked_; }

    [[nodiscard]] rings::maintenance::Upkeep& upkeep() { return upkeep_; }

    [[nodiscard]] import::intake::Runs& runs() { return runs_; }

    [[nodiscard]] runner_host::OpenLibraryHost& runners() { return runners_; }

    [[nodiscard]] backup::Automatic& backups() { return backups_; }

    [[nodiscard]] catalog::PictureCheck& pictures() { return pictures_; }

    // The exit step: asks every running bring-in to pause at its next batch boundary and joins its
    // driver (waiting at most `bound`), quits every runner run (its child is killed, its row left
    // for a resume) and joins its driver, then stops and joins the upkeep tasks and the automatic
    // backups. Nothing starts afterwards: a bring-in started or resumed later stays paused, the
    // runner commands are refused, and no backup loop starts. Calling it again does nothing more.
    void stop(std::chrono::milliseconds bound = std::chrono::seconds(30));

private:
    std::shared_ptr<library::credential::Credentials> credentials_;
    library::picked::Picked picked_;
    rings::maintenance::Upkeep upkeep_;
    import::intake::Runs runs_;
    runner_host::OpenLibraryHost runners_;
    backup::Automatic backups_;
    catalog::PictureCheck pictures_;
};

} // namespace app
