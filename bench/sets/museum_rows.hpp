#pragma once

// The rows of a museum's export staged as a ready change set, shared by the benchmarks of sets.

#include <string_view>

namespace bench {

// The rows of a museum's export: {0} the set id, {1} the number of works. The texts come from small
// lists, so words repeat across works as in a real collection.
constexpr std::string_view museum_rows = R"sql(
    INSERT INTO trezzolane_workspace.staged_sets (set_id, kind, label, actor, state)
    VALUES ('{0}', 'import', 'museum export', 'bench', 'ready');
    INSERT INTO trezzolane_workspace.staged_set_rows (set_id, n, op, work_id, source, source_id, reference)
    SELECT '{0}', g * 11, 'add_work', md5('m' || g)::uuid, 'museum', 'OBJ-' || g, 'export.csv'
    FROM generate_series(1, {1}) g;
    WITH v AS (
        SELECT ARRAY['Joseph Mallord William Turner', 'Élisabeth Louise Vigée Le Brun', 'Jean-Baptiste-Camille Corot',
                     'Albrecht Dürer', 'Francisco José de Goya y Lucientes', 'Katsushika Hokusai', 'Berthe Morisot',
                     'Jusepe de Ribera', 'Rembrandt Harmensz. van Rijn', 'Édouard Manet', 'Ōtagaki Rengetsu',
                     'Giovanni Battista Piranesi', 'Käthe Kollwitz', 'Anonymous, French, 18th century',
                     'Thomas Girtin', 'John Constable', 'Caspar David Friedrich', 'Sofonisba Anguissola'] AS artists,
               ARRAY['Landscape', 'View', 'Portrait', 'Study', 'Sketch', 'Interior', 'Seascape', 'Still Life',
                     'Allegory', 'Procession', 'Ruins', 'Storm', 'Bridge', 'Harbour', 'Cathedral', 'Mill'] AS heads,
               ARRAY['with Figures', 'at Dawn', 'near Tivoli', 'of the Artist''s Mother', 'on the Thames',
                     'in Winter', 'after the Rain', 'by Moonlight', 'with a Château', 'at Saint-Rémy',
                     'from the Liber Studiorum', 'of a Young Woman', 'with Cattle Crossing a Ford'] AS tails,
               ARRAY['Oil on canvas', 'Watercolor and graphite on wove paper',
                     'Etching and drypoint, printed in black ink on laid paper',
                     'Pen and brown ink with brown wash over black chalk',
                     'Gouache and watercolor on paper, laid down on board', 'Mezzotint, printed in dark brown ink',
                     'Woodblock print; ink and color on paper', 'Bronze with dark brown patina',
                     'Albumen silver print from glass negative', 'Tempera and gold leaf on panel'] AS media,
               ARRAY['Gift of Mr. and Mrs. Charles W. Engelhard in memory of their daughter',
                     'Bequest of Élise Marguerite Durand-Ruel, with additional funds from the Print Acquisitions Fund',
                     'Purchased with funds from the Paul Mellon Endowment for British Art and the Friends of the Department',
                     'Gift of the Estate of Dr. Frédéric Louis Müller-Lévy, by exchange, 1987',
                     'Anonymous gift in honor of the museum''s fiftieth anniversary and in memory of the curator',
                     'Rogers Fund, transferred from the Library of the Department of Prints and Photographs',
                     'The Joséphine and Raymond Turner Collection, gift of their children and grandchildren',
                     'Partial and promised gift of the Société des Amis du Musée, with the support of the Conseil'] AS credits
    )
    INSERT INTO trezzolane_workspace.staged_set_rows
        (set_id, n, op, work_id, field, value, source_type, layer, reference, confidence)
    SELECT '{0}', g * 11 + f.k, 'fact', md5('m' || g)::uuid, f.field, to_jsonb(f.value), 'museum', 'museum',
           'export.csv', 'high'
    FROM v, generate_series(1, {1}) g
    CROSS JOIN LATERAL (VALUES
        (1, 'title', v.heads[1 + g % 16] || ' ' || v.tails[1 + (g / 16) % 13]
                     || CASE WHEN g % 7 = 0 THEN ' (No. ' || g % 50 || ')' ELSE '' END),
        (2, 'artist_display', v.artists[1 + (g * 7) % 18]
                              || CASE WHEN g % 3 = 0 THEN ', British, 1775–1851' ELSE ' (and workshop)' END),
        (3, 'date_text', CASE WHEN g % 9 = 0 THEN 'ca. ' ELSE '' END || (1450 + g % 500)::text),
        (4, 'license', CASE WHEN g % 4 = 0 THEN 'CC BY 4.0' ELSE 'CC0' END),
        (5, 'rights', CASE WHEN g % 4 = 0 THEN 'attribution' ELSE 'public_domain' END),
        (6, 'medium', v.media[1 + g % 10] || CASE WHEN g % 5 = 0 THEN '; ' || v.media[1 + (g / 10) % 10] ELSE '' END),
        (7, 'dimensions', (10 + g % 90) || ' × ' || (12 + g % 70) || ' cm (' || round((10 + g % 90) / 2.54, 1)
                          || ' × ' || round((12 + g % 70) / 2.54, 1) || ' in.)'),
        (8, 'credit_line', v.credits[1 + g % 8] || ', ' || v.credits[1 + (g / 8) % 8]
                           || CASE WHEN g % 2 = 0 THEN ', and ' || v.credits[1 + (g / 64) % 8] ELSE '' END
                           || ', ' || (1900 + g % 120)),
        (9, 'inscription', 'Signed and dated lower right: ' || split_part(v.artists[1 + (g * 7) % 18], ' ', 1) || ' '
                           || (1450 + g % 500) || '; inscribed on the verso in pencil: no. ' || g % 977),
        (10, 'classification', (ARRAY['Paintings', 'Drawings', 'Prints', 'Photographs', 'Sculpture'])[1 + g % 5])
    ) AS f (k, field, value);
    ANALYZE trezzolane_workspace.staged_set_rows;)sql";

} // namespace bench
