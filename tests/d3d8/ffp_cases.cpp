/*
 * Pairs changes to a DeviceState with the FfpRecipe expected from them. A case has a name, a
 * function that edits the state, a function that edits the expected recipe, and sometimes a mask
 * of declared vertex registers. The expected side builds on default_ffp_recipe, so a case names
 * only the fields that differ from a new device; an empty function says that the state change must
 * leave the recipe alone.
 */
#include "tests/d3d8/ffp_cases.h"

namespace kavrin::d3d8 {
namespace {

Light light_of_type(uint32_t type) {
  Light l;
  l.type = type;
  return l;
}

void enable_light(DeviceState& s, uint32_t index, uint32_t type) {
  set_light(s, index, light_of_type(type));
  light_enable(s, index, true);
}

}  // namespace

// Stage values are in the order colour operation and two arguments, alpha operation and two
// arguments, then the coordinate index. Stage 0 starts as modulate (4) with alpha from argument 1
// (2); the others are disabled (1) and use their own number as index.
FfpRecipe default_ffp_recipe() {
  FfpRecipe r;
  r.lighting = 1;
  r.stages[0] = FfpStage{4, 2, 1, 2, 2, 1, 0, 0, 0};
  for (uint8_t s = 1; s < 4; ++s) r.stages[s] = FfpStage{1, 2, 1, 1, 2, 1, s, 0, 0};
  return r;
}

std::vector<FfpRecipeCase> ffp_recipe_cases() {
  using S = DeviceState;
  using R = FfpRecipe;
  return {
      {"new device", [](S&) {}, [](R&) {}},
      {"XYZRHW | DIFFUSE with LIGHTING on and a light", [](S& s) {
         // 0x044 is XYZRHW (0x004) with DIFFUSE (0x040). Pretransformed vertices skip lighting, so
         // the enabled light must not reach the mask either.
         set_vertex_shader(s, 0x044);
         enable_light(s, 0, 3);
       }, [](R& r) {
         r.xyzrhw = 1;
         r.has_diffuse = 1;
         r.lighting = 0;
       }},
      {"XYZB1 is not pretransformed", [](S& s) { set_vertex_shader(s, 0x006); }, [](R&) {}},
      {"XYZ | NORMAL | DIFFUSE | SPECULAR | TEX2", [](S& s) { set_vertex_shader(s, 0x2D2); }, [](R& r) {
         // The set count sits in the FVF from bit 8 up: 0x2D2 gives 2, while 0x602 in the next
         // case gives 6, which is capped to 4.
         r.has_normal = r.has_diffuse = r.has_specular = 1;
         r.texcoord_count = 2;
       }},
      {"six texture sets", [](S& s) { set_vertex_shader(s, 0x602); }, [](R& r) { r.texcoord_count = 4; }},
      {"fog enabled, both modes 0", [](S& s) { set_render_state(s, rs::kFogEnable, 1); },
       [](R& r) { r.fog_mode = 3; }},
      {"fog table mode wins over vertex mode", [](S& s) {
         // A table mode other than 0 hides the vertex mode. With both at 0, enabled fog counts as
         // mode 3, as in the case before.
         set_render_state(s, rs::kFogEnable, 1);
         set_render_state(s, rs::kFogTableMode, 2);
         set_render_state(s, rs::kFogVertexMode, 3);
       }, [](R& r) { r.fog_mode = 2; }},
      {"fog vertex mode EXP", [](S& s) {
         set_render_state(s, rs::kFogEnable, 1);
         set_render_state(s, rs::kFogVertexMode, 1);
       }, [](R& r) { r.fog_mode = 1; }},
      {"fog mode 7 capped", [](S& s) {
         set_render_state(s, rs::kFogEnable, 1);
         set_render_state(s, rs::kFogTableMode, 7);
       }, [](R& r) { r.fog_mode = 3; }},
      {"fog modes without FOGENABLE", [](S& s) { set_render_state(s, rs::kFogTableMode, 2); }, [](R&) {}},
      {"alpha test with ALPHAFUNC 0", [](S& s) {
         // The function is held to 1 through 8 while the test is on: 0 becomes 1 and, in the next
         // case, 9 becomes 8.
         set_render_state(s, rs::kAlphaTestEnable, 1);
         set_render_state(s, rs::kAlphaFunc, 0);
       }, [](R& r) { r.alpha_func = 1; }},
      {"alpha test with ALPHAFUNC 9", [](S& s) {
         set_render_state(s, rs::kAlphaTestEnable, 1);
         set_render_state(s, rs::kAlphaFunc, 9);
       }, [](R& r) { r.alpha_func = 8; }},
      {"alpha test GREATER", [](S& s) {
         set_render_state(s, rs::kAlphaTestEnable, 1);
         set_render_state(s, rs::kAlphaFunc, 5);
       }, [](R& r) { r.alpha_func = 5; }},
      {"ALPHAFUNC without the test", [](S& s) { set_render_state(s, rs::kAlphaFunc, 5); }, [](R&) {}},
      {"TEXCOORDINDEX with a generation mode, and 5", [](S& s) {
         // 0x10002 keeps index 2 and loses the generation mode in its upper half; 5 is capped to
         // 3, the last set.
         set_texture_stage_state(s, 0, tss::kTexCoordIndex, 0x10002);
         set_texture_stage_state(s, 1, tss::kTexCoordIndex, 5);
       }, [](R& r) {
         r.stages[0].texcoord_index = 2;
         r.stages[1].texcoord_index = 3;
       }},
      {"TEXTURETRANSFORMFLAGS", [](S& s) {
         // Low byte, then a cap of 4: 0x102 gives 2, 256 gives 0 and 7 gives 4.
         set_texture_stage_state(s, 0, tss::kTextureTransformFlags, 0x102);
         set_texture_stage_state(s, 1, tss::kTextureTransformFlags, 256);
         set_texture_stage_state(s, 2, tss::kTextureTransformFlags, 7);
       }, [](R& r) {
         r.stages[0].texture_transform = 2;
         r.stages[2].texture_transform = 4;
       }},
      {"lights 0-7 by type, slot 9 ignored", [](S& s) {
         enable_light(s, 0, 1);
         set_light(s, 2, light_of_type(2));  // disabled
         enable_light(s, 3, 2);
         enable_light(s, 5, 3);
         enable_light(s, 7, 0x104);
         enable_light(s, 9, 3);
       }, [](R& r) {
         // Bits 0, 3, 5 and 7 are the enabled lights. Light 2 is defined but off, so its type
         // stays 0; 0x104 keeps its low byte, 4.
         r.light_mask = 0b10101001;
         r.light_types = {1, 0, 0, 2, 0, 3, 0, 4};
       }},
      {"light 3 with LIGHTING off", [](S& s) {
         enable_light(s, 3, 1);
         set_render_state(s, rs::kLighting, 0);
       }, [](R& r) { r.lighting = 0; }},
      {"specular without lighting", [](S& s) {
         set_render_state(s, rs::kLighting, 0);
         set_render_state(s, rs::kSpecularEnable, 1);
       }, [](R& r) {
         r.lighting = 0;
         r.specular_enable = 1;
       }},
      {"operations and arguments copied as low bytes", [](S& s) {
         set_texture_stage_state(s, 1, tss::kColorOp, 0x1FF);
         set_texture_stage_state(s, 1, tss::kColorArg1, 0x32);
         set_texture_stage_state(s, 1, tss::kColorArg2, 0x14);
         set_texture_stage_state(s, 1, tss::kAlphaOp, 24);
         set_texture_stage_state(s, 1, tss::kAlphaArg1, 0x23);
         set_texture_stage_state(s, 1, tss::kAlphaArg2, 0x100);
       }, [](R& r) { r.stages[1] = FfpStage{0xFF, 0x32, 0x14, 24, 0x23, 0, 1, 0, 0}; }},
      {"textures bound to stages 2 and 5", [](S& s) {
         set_texture(s, 2, 11);
         set_texture(s, 5, 12);
         set_texture_stage_state(s, 4, tss::kColorOp, 4);
       }, [](R& r) { r.stages[2].texture_bound = 1; }},
      {"declaration only, shader handle that looks like XYZRHW", [](S& s) { set_vertex_shader(s, 0x10000005); },
       [](R& r) {
         // The mask wins over the handle, whose low bits would read as XYZRHW. Bits 3 and 5 give
         // normal and diffuse. Coordinate sets start at register 7 and count up to the highest
         // one, so register 8 alone means 2.
         r.has_normal = r.has_diffuse = 1;
         r.texcoord_count = 2;
       }, uint16_t((1 << 0) | (1 << 3) | (1 << 5) | (1 << 8))},
      {"declaration handle read as an FVF", [](S& s) { set_vertex_shader(s, 0x10000005); }, [](R& r) {
         // Same handle without a mask: 0x10000005 & 0x00E is 0x004, the XYZRHW position type.
         r.xyzrhw = 1;
         r.lighting = 0;
       }},
      {"declaration with position only", [](S& s) { set_vertex_shader(s, 0x10000001); }, [](R&) {},
       uint16_t(1 << 0)},
      {"declaration with specular and one texture set", [](S& s) { set_vertex_shader(s, 0x10000001); }, [](R& r) {
         r.has_specular = 1;
         r.texcoord_count = 1;
       }, uint16_t((1 << 6) | (1 << 7))},
      {"declaration with register 10 only", [](S& s) { set_vertex_shader(s, 0x10000001); },
       [](R& r) { r.texcoord_count = 4; }, uint16_t(1 << 10)},
      {"declaration registers 11-15 feed nothing", [](S& s) { set_vertex_shader(s, 0x10000001); }, [](R&) {},
       uint16_t(0xF800)},
      {"four stages in use with fog, specular and alpha test", [](S& s) {
         set_vertex_shader(s, 0x4D2);  // XYZ | NORMAL | DIFFUSE | SPECULAR | TEX4
         set_render_state(s, rs::kSpecularEnable, 1);
         set_render_state(s, rs::kFogEnable, 1);
         set_render_state(s, rs::kAlphaTestEnable, 1);
         enable_light(s, 1, 2);
         // Distinct values per stage reveal a stage written to the wrong slot: colour operations 4
         // to 7, alpha operations 12 to 15, transforms 0 to 3.
         for (uint32_t st = 0; st < 4; ++st) {
           set_texture(s, st, 100 + st);
           set_texture_stage_state(s, st, tss::kColorOp, 4 + st);
           set_texture_stage_state(s, st, tss::kAlphaOp, 12 + st);
           set_texture_stage_state(s, st, tss::kTextureTransformFlags, st);
         }
       }, [](R& r) {
         r.has_normal = r.has_diffuse = r.has_specular = 1;
         r.texcoord_count = 4;
         r.specular_enable = 1;
         r.fog_mode = 3;
         // Neither ALPHAFUNC nor a fog mode was set, so the device defaults show: function 8, and
         // fog mode 3 from two zero modes.
         r.alpha_func = 8;
         r.light_mask = 2;
         r.light_types[1] = 2;
         for (uint8_t st = 0; st < 4; ++st) {
           r.stages[st].color_op = uint8_t(4 + st);
           r.stages[st].alpha_op = uint8_t(12 + st);
           r.stages[st].texture_bound = 1;
           r.stages[st].texture_transform = st;
         }
       }},
  };
}

}  // namespace kavrin::d3d8
