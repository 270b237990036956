/*
 * Turns a captured draw into the material a ray-tracing hit reads, keyed by the 64-bit pixel
 * shader value. One constant table holds tinted shaders and the other plain ones; both give
 * texture slots and the registers behind texture coordinates. The lookup tries the tinted row
 * first and falls back to the plain row when the tinted one is absent or its texture slot is
 * unusable. Register values are copied out of the draw's pixel constants at that moment, so the
 * draw state must still be current when the lookup runs. Nothing is kept between calls.
 */
#include "native_renderer/rt_materials.h"

#include <algorithm>
#include <cstring>

#include "native_renderer/native_rt.h"

namespace aerolith::native {

namespace {

// A texture-coordinate term: the literal when the register is -1, else the pixel constant's component.
struct Term {
  int32_t reg;
  // Index 0 to 3 within the register. Literal terms leave it at 0 and it is not read.
  int32_t component;
  float literal;
};

// Both row types name interpolant, offset, mode and terms alike, because the Texcoords template
// reads these members from either one.
struct RtMaterialRow {
  uint64_t key;
  // An interpolant of -1 goes with mode 0 in this table: such a shader gives a texture but no
  // texture coordinates.
  int32_t slot, interpolant, offset, mode;
  Term terms[4];
};

// A tinted row's slot fills the blend texture, not the colour texture; the colour texture comes
// from second_slot.
struct RtTintRow {
  uint64_t key;
  int32_t slot, interpolant, offset, mode;
  Term terms[4];
  // Each code takes two bits of the material flags, so values must stay within 0 to 3. The last
  // one must also stay below 2, because its upper bit is flag 0x80, which marks tint_extra.
  int32_t codes[4];
  // Pixel constant registers, each copied whole as four floats.
  int32_t tints[3];
  int32_t tint_extra;   // -1 none
  // Where it is set, it equals the slot of the same shader's row in the plain table, so both paths
  // take the colour texture from the same slot.
  int32_t second_slot;  // -1 none
};

// Keys are unique and ascend; keep that order when adding rows. Every key here also has a row in
// the plain table, which serves as the fallback when this row's slot holds no usable texture.
constexpr RtTintRow kRtTintMaterialTable[] = {
    {0x0D62162D76A532D1ull, 2, 6, 0, 1, {{59, 0, 0.0f}, {59, 1, 0.0f}, {60, 0, 0.0f}, {60, 1, 0.0f}}, {0, 1, 2, 1}, {63, 64, 65}, 61, 3},
    {0x17D24D7F43CEAF55ull, 5, 7, 0, 1, {{37, 0, 0.0f}, {37, 1, 0.0f}, {38, 0, 0.0f}, {38, 1, 0.0f}}, {0, 1, 2, 0}, {41, 42, 43}, 39, 3},
    {0x1A6669D4867145BCull, 4, 6, 0, 1, {{52, 0, 0.0f}, {52, 1, 0.0f}, {53, 0, 0.0f}, {53, 1, 0.0f}}, {0, 1, 2, 1}, {56, 57, 58}, 54, -1},
    {0x3730C6864F8CC9FEull, 5, 6, 0, 1, {{60, 0, 0.0f}, {60, 1, 0.0f}, {61, 0, 0.0f}, {61, 1, 0.0f}}, {0, 1, 2, 1}, {64, 65, 66}, 62, 6},
    {0x39B9E91C42E83D21ull, 1, 6, 0, 1, {{47, 0, 0.0f}, {47, 1, 0.0f}, {48, 0, 0.0f}, {48, 1, 0.0f}}, {0, 1, 2, 1}, {51, 52, 53}, 49, 2},
    {0x50B13DDE666CA5D9ull, 4, 6, 0, 1, {{57, 0, 0.0f}, {57, 1, 0.0f}, {58, 0, 0.0f}, {58, 1, 0.0f}}, {0, 1, 2, 1}, {61, 62, 63}, 59, -1},
    {0x78FA3BADCD1A8E05ull, 3, 7, 0, 1, {{45, 0, 0.0f}, {45, 1, 0.0f}, {46, 0, 0.0f}, {46, 1, 0.0f}}, {0, 1, 2, 1}, {49, 50, 51}, 47, -1},
    {0x847B6D3F16B81BA9ull, 4, 6, 0, 1, {{53, 0, 0.0f}, {53, 1, 0.0f}, {54, 0, 0.0f}, {54, 1, 0.0f}}, {0, 1, 2, 1}, {57, 58, 59}, 55, 5},
    {0x86DB24438BA76BBBull, 2, 6, 0, 1, {{54, 0, 0.0f}, {54, 1, 0.0f}, {55, 0, 0.0f}, {55, 1, 0.0f}}, {0, 1, 2, 1}, {58, 59, 60}, 56, 3},
    {0x8A6DD1D52752FAD6ull, 2, 3, 0, 1, {{14, 0, 0.0f}, {14, 1, 0.0f}, {14, 2, 0.0f}, {14, 3, 0.0f}}, {0, 1, 2, 0}, {0, 3, 10}, -1, 0},
    {0xADAF9F96B596F6EFull, 3, 7, 0, 1, {{38, 0, 0.0f}, {38, 1, 0.0f}, {38, 2, 0.0f}, {38, 3, 0.0f}}, {0, 1, 2, 0}, {27, 30, 33}, -1, 1},
    {0xCD085FD14E1C0948ull, 3, 6, 0, 1, {{110, 0, 0.0f}, {110, 1, 0.0f}, {111, 0, 0.0f}, {111, 1, 0.0f}}, {0, 1, 2, 0}, {114, 115, 116}, -1, -1},
    {0xCD5A5ADBA05B093Bull, 2, 3, 0, 1, {{16, 0, 0.0f}, {16, 1, 0.0f}, {16, 2, 0.0f}, {16, 3, 0.0f}}, {0, 1, 2, 0}, {6, 9, 12}, -1, 0},
    {0xD032AB2B78A25633ull, 2, 6, 2, 3, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}, {0, 1, 2, 0}, {41, 42, 43}, 39, 3},
    {0xDD0FEF9C00DBE9C7ull, 3, 6, 0, 1, {{49, 0, 0.0f}, {49, 1, 0.0f}, {50, 0, 0.0f}, {50, 1, 0.0f}}, {0, 1, 2, 1}, {52, 53, 54}, 51, 4},
    {0xF2BB7B6551646033ull, 3, 7, 0, 1, {{40, 0, 0.0f}, {40, 1, 0.0f}, {40, 2, 0.0f}, {40, 3, 0.0f}}, {0, 1, 2, 0}, {29, 32, 35}, -1, 1},
};
// Keys are unique and ascend here too. Terms may mix sources within one row: 0xFC11F956CA7B42A2
// takes literals 1 and 1 for the first two and register 34, components 0 and 1, for the others.
constexpr RtMaterialRow kRtMaterialTable[] = {
    {0x04CC5C7EC9FDFD7Eull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x0D62162D76A532D1ull, 3, 6, 0, 1, {{59, 0, 0.0f}, {59, 1, 0.0f}, {60, 0, 0.0f}, {60, 1, 0.0f}}},
    {0x1539C80E799DF0F5ull, 1, -1, 0, 0, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x16DE36DCA7CDE066ull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x17D24D7F43CEAF55ull, 3, 7, 0, 1, {{37, 0, 0.0f}, {37, 1, 0.0f}, {38, 0, 0.0f}, {38, 1, 0.0f}}},
    {0x18C1CE2773E69260ull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x19F2721057EAECADull, 0, 7, 0, 1, {{1, 0, 0.0f}, {1, 1, 0.0f}, {2, 0, 0.0f}, {2, 1, 0.0f}}},
    {0x1A6669D4867145BCull, 2, 6, 0, 1, {{52, 0, 0.0f}, {52, 1, 0.0f}, {53, 0, 0.0f}, {53, 1, 0.0f}}},
    {0x1F4CB6DE0C7FA495ull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x1FFA566C5D707619ull, 2, 6, 0, 1, {{57, 0, 0.0f}, {57, 1, 0.0f}, {58, 0, 0.0f}, {58, 1, 0.0f}}},
    {0x220353EB37491B13ull, 0, 6, 0, 1, {{16, 0, 0.0f}, {16, 1, 0.0f}, {16, 2, 0.0f}, {16, 3, 0.0f}}},
    {0x22D23F60BBED8FA3ull, 3, 6, 0, 1, {{37, 0, 0.0f}, {37, 1, 0.0f}, {38, 0, 0.0f}, {38, 1, 0.0f}}},
    {0x24EB5A6D3C021202ull, 1, 6, 0, 1, {{25, 0, 0.0f}, {25, 1, 0.0f}, {26, 0, 0.0f}, {26, 1, 0.0f}}},
    {0x289E59CACE80EAB4ull, 3, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x2A69F573A5E4A5DFull, 1, 7, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x2C355C78E671ECCBull, 0, 0, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x2C7CEF5AC4F244EBull, 0, 7, 0, 1, {{11, 0, 0.0f}, {11, 1, 0.0f}, {12, 0, 0.0f}, {12, 1, 0.0f}}},
    {0x2E3CBDA4129FADBFull, 0, 6, 0, 1, {{23, 0, 0.0f}, {23, 1, 0.0f}, {24, 0, 0.0f}, {24, 1, 0.0f}}},
    {0x2F9815D31764661Dull, 2, 6, 0, 1, {{33, 0, 0.0f}, {33, 1, 0.0f}, {34, 0, 0.0f}, {34, 1, 0.0f}}},
    {0x3730C6864F8CC9FEull, 6, 6, 0, 1, {{60, 0, 0.0f}, {60, 1, 0.0f}, {61, 0, 0.0f}, {61, 1, 0.0f}}},
    {0x38FB0FB7CC91DFA8ull, 1, 4, 0, 1, {{7, 0, 0.0f}, {7, 1, 0.0f}, {8, 0, 0.0f}, {8, 1, 0.0f}}},
    {0x39B9E91C42E83D21ull, 2, 6, 0, 1, {{47, 0, 0.0f}, {47, 1, 0.0f}, {48, 0, 0.0f}, {48, 1, 0.0f}}},
    {0x3A7A1A60DE39C81Full, 1, 7, 0, 1, {{23, 0, 0.0f}, {23, 1, 0.0f}, {23, 2, 0.0f}, {23, 3, 0.0f}}},
    {0x3EF6A4A3C740ADB1ull, 1, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x49182968BC3F1121ull, 0, -1, 0, 0, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x50AED51EB8A1B7E1ull, 0, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x50B13DDE666CA5D9ull, 2, 6, 0, 1, {{57, 0, 0.0f}, {57, 1, 0.0f}, {58, 0, 0.0f}, {58, 1, 0.0f}}},
    {0x5188FC4F8A8DD359ull, 2, 6, 0, 1, {{33, 0, 0.0f}, {33, 1, 0.0f}, {34, 0, 0.0f}, {34, 1, 0.0f}}},
    {0x519DF465D7DD2CC4ull, 0, 7, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x559F422BEF5E5714ull, 0, 7, 0, 1, {{18, 0, 0.0f}, {18, 1, 0.0f}, {18, 2, 0.0f}, {18, 3, 0.0f}}},
    {0x5E6CFF87CCFFEB6Eull, 3, 6, 0, 1, {{37, 0, 0.0f}, {37, 1, 0.0f}, {38, 0, 0.0f}, {38, 1, 0.0f}}},
    {0x61EF106B2EAA149Bull, 1, 7, 0, 1, {{0, 0, 0.0f}, {0, 1, 0.0f}, {0, 2, 0.0f}, {0, 3, 0.0f}}},
    {0x692292B3CA5D3AB8ull, 3, 6, 0, 1, {{41, 0, 0.0f}, {41, 1, 0.0f}, {42, 0, 0.0f}, {42, 1, 0.0f}}},
    {0x6FCF562F43BE5F30ull, 1, 7, 0, 1, {{12, 0, 0.0f}, {12, 1, 0.0f}, {13, 0, 0.0f}, {13, 1, 0.0f}}},
    {0x71CB82D791DE8E77ull, 0, 3, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x74A2DA4D91C95FB2ull, 1, 7, 0, 1, {{10, 0, 0.0f}, {10, 1, 0.0f}, {11, 0, 0.0f}, {11, 1, 0.0f}}},
    {0x74C3068A7B65007Dull, 1, 7, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x78FA3BADCD1A8E05ull, 1, 7, 0, 1, {{45, 0, 0.0f}, {45, 1, 0.0f}, {46, 0, 0.0f}, {46, 1, 0.0f}}},
    {0x7DA5BDFB3DC47F9Eull, 1, -1, 0, 0, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x7EC687621A0784EAull, 0, 0, 0, 1, {{8, 0, 0.0f}, {8, 1, 0.0f}, {9, 0, 0.0f}, {9, 1, 0.0f}}},
    {0x847B6D3F16B81BA9ull, 5, 6, 0, 1, {{53, 0, 0.0f}, {53, 1, 0.0f}, {54, 0, 0.0f}, {54, 1, 0.0f}}},
    {0x86DB24438BA76BBBull, 3, -1, 0, 0, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x872652E70C705D44ull, 1, 6, 0, 1, {{26, 0, 0.0f}, {26, 1, 0.0f}, {27, 0, 0.0f}, {27, 1, 0.0f}}},
    {0x8A6DD1D52752FAD6ull, 0, 3, 0, 1, {{14, 0, 0.0f}, {14, 1, 0.0f}, {14, 2, 0.0f}, {14, 3, 0.0f}}},
    {0x8B9C6CFD94AC3509ull, 1, 7, 0, 1, {{12, 0, 0.0f}, {12, 1, 0.0f}, {13, 0, 0.0f}, {13, 1, 0.0f}}},
    {0x8C2DC655A4D70AE2ull, 2, 6, 0, 1, {{31, 0, 0.0f}, {31, 1, 0.0f}, {32, 0, 0.0f}, {32, 1, 0.0f}}},
    {0x91BC85A54755B7ADull, 0, 0, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x92F2C21E13C817F8ull, 2, 6, 0, 1, {{35, 0, 0.0f}, {35, 1, 0.0f}, {36, 0, 0.0f}, {36, 1, 0.0f}}},
    {0x942C9BB5DAFD719Dull, 3, 7, 0, 1, {{74, 0, 0.0f}, {74, 1, 0.0f}, {75, 0, 0.0f}, {75, 1, 0.0f}}},
    {0x963FCDDD1A1226E5ull, 0, 0, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0x98E5A4DC8927774Full, 0, 7, 0, 1, {{30, 0, 0.0f}, {30, 1, 0.0f}, {30, 2, 0.0f}, {30, 3, 0.0f}}},
    {0x997AA0E296BE1014ull, 2, 6, 0, 1, {{30, 0, 0.0f}, {30, 1, 0.0f}, {31, 0, 0.0f}, {31, 1, 0.0f}}},
    {0xA36CCAA5614E3A59ull, 0, 0, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xA67791B9CE58ECB2ull, 1, 7, 0, 1, {{12, 0, 0.0f}, {12, 1, 0.0f}, {13, 0, 0.0f}, {13, 1, 0.0f}}},
    {0xA73BBFE211BD2178ull, 2, 6, 0, 1, {{79, 0, 0.0f}, {79, 1, 0.0f}, {80, 0, 0.0f}, {80, 1, 0.0f}}},
    {0xA828328313FF36B9ull, 2, 6, 0, 1, {{27, 0, 0.0f}, {27, 1, 0.0f}, {28, 0, 0.0f}, {28, 1, 0.0f}}},
    {0xAA7CF34D8B08A558ull, 0, 7, 0, 1, {{14, 0, 0.0f}, {14, 1, 0.0f}, {14, 2, 0.0f}, {14, 3, 0.0f}}},
    {0xAD11BF5B9E6E8ABFull, 2, -1, 0, 0, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xADAF9F96B596F6EFull, 1, 7, 0, 1, {{37, 0, 0.0f}, {37, 1, 0.0f}, {37, 2, 0.0f}, {37, 3, 0.0f}}},
    {0xADE73AD093F4ABBEull, 2, 6, 0, 1, {{34, 0, 0.0f}, {34, 1, 0.0f}, {35, 0, 0.0f}, {35, 1, 0.0f}}},
    {0xB4A0B1139954CCECull, 1, 7, 0, 1, {{114, 0, 0.0f}, {114, 1, 0.0f}, {115, 0, 0.0f}, {115, 1, 0.0f}}},
    {0xB5819A975D59579Eull, 1, 7, 0, 1, {{20, 0, 0.0f}, {20, 1, 0.0f}, {21, 0, 0.0f}, {21, 1, 0.0f}}},
    {0xC0281C9681F9EEC6ull, 1, 7, 0, 1, {{23, 0, 0.0f}, {23, 1, 0.0f}, {24, 0, 0.0f}, {24, 1, 0.0f}}},
    {0xC53D20FE85A481C7ull, 1, 7, 0, 1, {{20, 0, 0.0f}, {20, 1, 0.0f}, {20, 2, 0.0f}, {20, 3, 0.0f}}},
    {0xC59CC828D0923977ull, 1, 6, 0, 1, {{32, 0, 0.0f}, {32, 1, 0.0f}, {33, 0, 0.0f}, {33, 1, 0.0f}}},
    {0xC66813A81FDBD7C7ull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xCD085FD14E1C0948ull, 1, 6, 0, 1, {{110, 0, 0.0f}, {110, 1, 0.0f}, {111, 0, 0.0f}, {111, 1, 0.0f}}},
    {0xCD5A5ADBA05B093Bull, 0, 3, 0, 1, {{16, 0, 0.0f}, {16, 1, 0.0f}, {16, 2, 0.0f}, {16, 3, 0.0f}}},
    {0xD032AB2B78A25633ull, 3, 6, 0, 1, {{37, 0, 0.0f}, {37, 1, 0.0f}, {38, 0, 0.0f}, {38, 1, 0.0f}}},
    {0xD1E1F110800420CDull, 1, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xD33A993D3438BA89ull, 1, 6, 0, 1, {{28, 0, 0.0f}, {28, 1, 0.0f}, {29, 0, 0.0f}, {29, 1, 0.0f}}},
    {0xD34C8BFCDC6C1A7Cull, 0, 7, 0, 1, {{21, 0, 0.0f}, {21, 1, 0.0f}, {22, 0, 0.0f}, {22, 1, 0.0f}}},
    {0xD9C64E17C2A85ED5ull, 3, 6, 0, 1, {{54, 0, 0.0f}, {54, 1, 0.0f}, {55, 0, 0.0f}, {55, 1, 0.0f}}},
    {0xDAF982ECE01B2839ull, 0, 6, 0, 1, {{25, 0, 0.0f}, {25, 1, 0.0f}, {26, 0, 0.0f}, {26, 1, 0.0f}}},
    {0xDB4CD5640D7C6029ull, 0, 7, 0, 1, {{0, 0, 0.0f}, {0, 1, 0.0f}, {1, 0, 0.0f}, {1, 1, 0.0f}}},
    {0xDD0FEF9C00DBE9C7ull, 4, 6, 0, 1, {{49, 0, 0.0f}, {49, 1, 0.0f}, {50, 0, 0.0f}, {50, 1, 0.0f}}},
    {0xE6C740EAC16B70D4ull, 1, -1, 0, 0, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xE83A13DF3297C6CBull, 1, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xEA21798EF58C11BDull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {-1, 0, 0.0f}, {-1, 0, 0.0f}}},
    {0xEAED3AC4EC06CA0Cull, 1, 7, 0, 1, {{22, 0, 0.0f}, {22, 1, 0.0f}, {22, 2, 0.0f}, {22, 3, 0.0f}}},
    {0xEC4A0C5EC3583B38ull, 3, 6, 0, 1, {{36, 0, 0.0f}, {36, 1, 0.0f}, {37, 0, 0.0f}, {37, 1, 0.0f}}},
    {0xF126B187FFF23D49ull, 0, 7, 0, 1, {{32, 0, 0.0f}, {32, 1, 0.0f}, {32, 2, 0.0f}, {32, 3, 0.0f}}},
    {0xF2BB7B6551646033ull, 1, 7, 0, 1, {{39, 0, 0.0f}, {39, 1, 0.0f}, {39, 2, 0.0f}, {39, 3, 0.0f}}},
    {0xF590EE61ABB72FD0ull, 0, 6, 0, 1, {{23, 0, 0.0f}, {23, 1, 0.0f}, {23, 2, 0.0f}, {23, 3, 0.0f}}},
    {0xF8B67FB1267FF59Full, 0, 0, 0, 1, {{9, 0, 0.0f}, {9, 1, 0.0f}, {10, 0, 0.0f}, {10, 1, 0.0f}}},
    {0xFC11F956CA7B42A2ull, 2, 6, 0, 1, {{-1, 0, 1.0f}, {-1, 0, 1.0f}, {34, 0, 0.0f}, {34, 1, 0.0f}}},
    {0xFEA30684A9B8772Cull, 3, 6, 0, 1, {{35, 0, 0.0f}, {35, 1, 0.0f}, {36, 0, 0.0f}, {36, 1, 0.0f}}},
};

// The range check comes first so that a slot of -1, as in rows without a second texture, never
// indexes the array. Descriptor indices 0 to 2 count as no texture: the word 0x80000002 is refused
// despite its flag, while 0x80000003 is accepted.
bool Usable(const RtDrawMaterialState& draw, int32_t slot) {
  return slot >= 0 && slot < 16 && (draw.descriptor_words[slot] & 0x7FFF) > 2;
}

// The slot's texture: descriptor index with the word's flag moved to bit 15, its generation and identity.
void SlotTexture(const RtDrawMaterialState& draw, int32_t slot, uint32_t& texture, uint32_t& generation,
                 uint32_t& identity) {
  const uint32_t word = draw.descriptor_words[slot];
  // Only the low 15 bits are the index; bits 15 to 30 are dropped.
  const uint32_t index = word & 0x7FFF;
  // The flag stays apart from the index because the index ends at bit 14: the word 0x80000005
  // becomes 0x8005, and 0x00000005 stays 5.
  texture = index | ((word >> 31) << 15);
  // The callback gets the bare index, without the flag in bit 15.
  generation = draw.generation ? draw.generation(index, draw.generation_context) : 0;
  identity = draw.texture_identity[slot];
}

// A register is four floats, so register 13 starts at float 52. There is no range check: reg must
// be 0 to 255 and pixel_constants must be set, which is why callers test for -1 first.
const float* Register(const RtDrawMaterialState& draw, int32_t reg) { return draw.pixel_constants + reg * 4; }

// Fills the coordinate fields only if the interpolant the caller asks for is the one this row
// describes. Otherwise they keep their defaults, and the lookup still succeeds with its textures.
template <typename Row>
void Texcoords(const RtDrawMaterialState& draw, const Row& row, int32_t interpolant, RtMaterial& out) {
  if (interpolant < 0 || interpolant != row.interpolant) return;
  out.texcoord_interpolant = interpolant;
  // The offset takes the low two bits and the mode the bits above: mode 1 with offset 0 gives 4,
  // mode 3 with offset 2 gives 14. An offset above 3 would spill into the mode.
  out.texcoord_code = uint32_t(row.mode << 2) | uint32_t(row.offset);
  for (int i = 0; i < 4; ++i) {
    const Term& t = row.terms[i];
    // Register terms are read now, so the material holds the values of this draw even if the
    // constants change later.
    out.texcoord_transform[i] = t.reg < 0 ? t.literal : Register(draw, t.reg)[t.component];
  }
}

}  // namespace

// Looks only at the shader, not at its textures, so it can name the tinted row's interpolant while
// the lookup falls back to the plain row. The two agree for every shared key but
// 0x86DB24438BA76BBB, with 6 in the tinted table and -1 in the plain one; a fallback there yields
// no coordinates.
int32_t RtMaterialInterpolant(uint64_t pixel_shader) {
  if (const RtTintRow* row = RtFindRow(kRtTintMaterialTable, pixel_shader)) return row->interpolant;
  if (const RtMaterialRow* row = RtFindRow(kRtMaterialTable, pixel_shader)) return row->interpolant;
  return -1;
}

// Returns false when no row of the shader has a usable main texture. The palette array is written
// only on the building-palette path and is otherwise left as the caller had it.
bool RtLookupMaterial(const RtDrawMaterialState& draw, int32_t interpolant, bool alpha_test_setting, RtMaterial& out,
                      float palette[8]) {
  // Clearing first keeps values of an earlier draw out of fields that the chosen path does not
  // set, and leaves a default material on failure.
  out = RtMaterial{};
  if (const RtTintRow* row = RtFindRow(kRtTintMaterialTable, draw.pixel_shader); row && Usable(draw, row->slot)) {
    SlotTexture(draw, row->slot, out.blend_texture, out.blend_generation, out.blend_identity);
    // Packs the codes from bit 0 upwards: {0, 1, 2, 1} gives 0 + 4 + 32 + 64 = 0x64, and {0, 1, 2,
    // 0} gives 0x24.
    out.flags = uint32_t(row->codes[0] | (row->codes[1] << 2) | (row->codes[2] << 4) | (row->codes[3] << 6));
    for (int i = 0; i < 3; ++i) std::memcpy(out.tints[i], Register(draw, row->tints[i]), 16);
    if (row->tint_extra >= 0) {
      // Bit 7 is free because the last code is 0 or 1 in every row; codes of 0x64 become 0xE4.
      out.flags |= 0x80;
      std::memcpy(out.tint_extra, Register(draw, row->tint_extra), 16);
    }
    // A missing or unusable second texture does not fail the lookup: the colour fields keep their
    // defaults and flag 0x100 stays clear.
    if (Usable(draw, row->second_slot)) {
      SlotTexture(draw, row->second_slot, out.colour_texture, out.colour_generation, out.colour_identity);
      out.flags |= 0x100;
    }
    // Reached only when this shader's blend slot is usable; on the plain fallback neither the
    // palette fields nor the caller's array are filled. With its second texture present the flags
    // end as 0x24 + 0x100 + 0x400 = 0x524.
    if (draw.pixel_shader == kRtBuildingPalettePixelShader) {
      out.flags |= 0x400;
      std::memcpy(out.palette_register, Register(draw, 13), 16);
      out.palette_codes[0] = 0;
      out.palette_codes[1] = 5;
      out.palette_codes[2] = 3;
      out.palette_scale = 8.0f;
      // This shader's row has tint_extra -1, so the field is free to carry register 28 here, and
      // flag 0x80 stays clear.
      std::memcpy(out.tint_extra, Register(draw, 28), 16);
      const float* c44 = Register(draw, 44);
      const float* c17 = Register(draw, 17);
      // Order matters to whoever reads the array: three components of register 44, the first of
      // register 16, three of register 17, then a constant 1.
      const float params[8] = {c44[0], c44[1], c44[2], Register(draw, 16)[0], c17[0], c17[1], c17[2], 1.0f};
      std::memcpy(palette, params, sizeof(params));
    }
    Texcoords(draw, *row, interpolant, out);
    return true;
  }
  // Also reached by a tinted shader whose blend slot was unusable. Nothing has been written to the
  // material since the reset, so the plain path starts from defaults.
  const RtMaterialRow* row = RtFindRow(kRtMaterialTable, draw.pixel_shader);
  if (!row || !Usable(draw, row->slot)) return false;
  SlotTexture(draw, row->slot, out.colour_texture, out.colour_generation, out.colour_identity);
  // Functions 0 and 7 do not depend on the reference, so it is stored only for 1 to 6. Tinted
  // materials return earlier and keep the default reference.
  if (draw.alpha_test && alpha_test_setting && draw.alpha_function != 0 && draw.alpha_function != 7) {
    out.alpha_reference = draw.alpha_reference;
  }
  Texcoords(draw, *row, interpolant, out);
  return true;
}

}  // namespace aerolith::native
