#pragma once

// The backup check: the newest backup of a library restored into a scratch database on the
// library's own server and counted, to prove it still holds what it was made with. It reads only
// the backups folder and the server; the library's database and backup files are never changed.

#include "backup/daily.hpp"
#include "backup/sweeping.hpp"
#include "common/result.hpp"
#include "door/door.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace backup {

// A running check names a session of the program's login after its scratch database, with this mark
// followed by the md5 of the database's name (the name itself may not fit), from before the
// database is made until it is dropped: a scratch database no session of the login names so was
// left by a check that a program's end cut off.
inline constexpr std::string_view checking_mark = "trezzolane backup check: ";
// The comment of a check's scratch database, by which the next start knows what a check left.
inline constexpr std::string_view scratch_comment = "trezzolane collection: backup check";

// The check of a plain database dump on a server that does not let the program make a role for it.
inline constexpr std::string_view no_check_role_text =
    "A plain database dump is checked under a role made for that check alone, and this database "
    "server does not let the app make one. Check a backup this app locked instead.";

struct BackupCheck {
    std::string file;   // the restored backup's path
    Counts recorded;    // from its counts file
    Counts restored;    // counted in the scratch database
    bool reads = false; // restored == recorded

    friend bool operator==(const BackupCheck&, const BackupCheck&) = default;
};

// file, recorded, restored, reads; counts as works, facts, events.
[[nodiscard]] nlohmann::ordered_json to_json(const BackupCheck& check);
[[nodiscard]] nlohmann::ordered_json to_json(const Counts& counts);

// The scratch database of a library database: its NAME and "_backupcheck", with the NAME cut so the
// whole stays within PostgreSQL's 63 bytes. The server would otherwise cut the name itself, and a
// long library database would find its own name there.
[[nodiscard]] std::string scratch_name(std::string_view database);

// The counts through one connection of the pool; fails with the pool's or the database's text.
common::Result<Counts> counts(const door::Pool& pool);

// Restores the newest backup of the subject into the scratch database (dropped first when an
// earlier check left it, and dropped again afterwards) and counts it. A plain custom-format dump is
// restored and counted under a role made for the check alone (restore::load_plain_dump), never as
// the program's login; where the server does not let the program make one, the check fails with
// no_check_role_text. Unequal counts are no
// failure: the reply says reads false. Fails with "this library has no backup yet", "the backup's
// recorded counts: {cause}", the counts reader's text, the door's, the pool's or the database's
// text, the key's text, or the restore's sentence (see tool_runs.hpp and seal.hpp).
common::Result<BackupCheck> check_newest(const Surroundings& surroundings, const Subject& subject);

// Drops the scratch databases that checks cut off by a program's end left on the target, whoever is
// connected to them: those owned by a role the login is a member of that bear scratch_comment (or,
// left by versions that wrote none, are named as the scratch database of a database in `registered`
// and have no one connected), and that no session of the login marks (checking_mark) as a running
// check's. A check of another copy of the program keeps its database, however fresh, and a later
// sweep looks again. Gives the databases dropped, and whether a later sweep should look again (one
// was marked, or held, or the server did not answer); failures drop nothing more and are not
// reported. With `sweeping`, its statements wait for a lock only briefly and end when it stops.
Swept sweep_left_checks(const door::Setup& door,
                        std::string_view target,
                        const std::vector<std::string>& registered,
                        Sweeping* sweeping = nullptr);

} // namespace backup
