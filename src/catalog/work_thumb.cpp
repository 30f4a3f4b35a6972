#include "catalog/work_thumb.hpp"

#include "door/pg.hpp"
#include "rings/ring1/picture_size.hpp"

namespace catalog::thumb {

common::Result<Made> work_thumb(const door::Pool& pool,
                                const PictureSettings& settings,
                                const std::string& work_id,
                                const Tool& tool) {
    const auto roots = picture_originals(settings);
    std::string picture_path;
    {
        // The connection goes back before any wait for the tool: requests waiting for their turn
        // hold none, so the commands beside them never wait for one.
        TC_ASSIGN_OR_RETURN(door::Lease lease, pool.get());
        TC_ASSIGN_OR_RETURN(
            const door::pg::Rows rows,
            lease->exec("SELECT picture_path, has_picture FROM art_works WHERE id = $1",
                        {work_id}));
        if (rows.row_count() == 0 || rows.text(0, 1) != "t" || rows.is_null(0, 0)) {
            return Made{};
        }
        picture_path = rows.text(0, 0);
    }
    TC_ASSIGN_OR_RETURN(
        Made made,
        make_thumb_measured(roots, picture_path, work_id, settings.thumbs, tool, Waiting::bounded));
    if (made.size) {
        rings::ring1::note_picture_size(
            pool, work_id, picture_path, made.size->width, made.size->height);
    }
    return made;
}

} // namespace catalog::thumb
