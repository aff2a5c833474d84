// The scene script of the simulated sensor: what the sensor sees, written by
// a test. Without a script the sensor renders its usual street with four
// moving objects and the clock; with one it renders the still street with
// only the script's objects, no clock and no frame number, or a covered lens.
//
// Script text, one statement a line ('#' starts a comment):
//   object KIND SIZE END T X Y [T X Y ...]
//       KIND  disc | box | figure | square
//       SIZE  the object's height in 1..10000 of the picture height
//       END   hold (stay at the last point) | loop (start the path again)
//       T X Y a path point: seconds since the script was applied (0..100000,
//             ascending, decimals allowed) and the object's centre in
//             0..10000 of the picture width and height; 1 to 64 points
//   cover grey | dark | blur | none
//       a flat grey card, a near-black cap (the picture stays above luma 0),
//       or a heavy defocus of the scene; the exposure reacts as to a real
//       cover (less light through it)
// At most 16 objects. An empty script is a still street.
//
// Sources: the file "/tmp/mi_sim/scene" under the camera's root (checked
// with the light file, so applied within half a second; removing it brings
// back the usual scene), or mi_sim_set_scene in the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>

namespace mi {

enum class SceneKind { Disc, Box, Figure, Square };
enum class SceneCover { None, Grey, Dark, Blur };

struct ScenePoint {
    double t, x, y;
};

struct SceneObject {
    SceneKind kind = SceneKind::Disc;
    uint32_t size = 0;
    bool loop = false;
    std::vector<ScenePoint> path;
};

struct SceneScript {
    std::vector<SceneObject> objects;
    SceneCover cover = SceneCover::None;
};

// Parses a script text; false (with a reason) for any statement that is not
// valid, in which case nothing of it is used.
bool scene_script_parse(const char *text, size_t len, SceneScript *out, std::string *why);

// Where an object is `t` seconds after the script was applied, in 0..10000.
void scene_object_position(const SceneObject &o, double t, double *x, double *y);

// The hooks of the renderer, ISP and control polling (thread-safe).
// True while a script is in force; then it draws its objects and cover into
// f (NV12) through the exposure tables of the picture and the built-in
// objects and clock are left out.
struct Frame;
bool scene_script_draw(Frame *f, const uint8_t *ylut, const uint8_t *clut, uint32_t noise);
// What of the scene's light reaches the sensor (1 without a cover).
double scene_script_light_factor();
// Re-reads "/tmp/mi_sim/scene" under the root when it changed or went away.
void scene_script_poll();
void scene_script_reset();
// Softens an NV12 picture as a defocused lens does: two passes of a box
// average of radius `r` pixels over the luma, of r / 2 over the chroma.
void picture_blur(uint8_t *y, uint8_t *uv, uint32_t w, uint32_t h, int r);

} // namespace mi
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A walking figure (a person) of `height` pixels standing on (cx, foot_y),
// in phase `phase` (0..1) of its step, drawn into an NV12 picture of w x h
// with luma and chroma already exposed: head `head_y`, clothes `body_y`,
// clothes chroma (cb, cr). Shared by the sensor and by tools that need
// pictures of people.
void mi_scene_draw_figure(uint8_t *y_plane, uint8_t *uv_plane, uint32_t w, uint32_t h, int cx, int foot_y,
                          int height, double phase, uint8_t head_y, uint8_t body_y, uint8_t cb, uint8_t cr);

#ifdef __cplusplus
}
#endif
