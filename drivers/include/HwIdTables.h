// The hardware-id lists the variant predicates compare against. Every list
// holds 16-bit hardware ids (bits 0..11 of a hardware-id word) and is scanned
// in full, in its stored order.
//
// Generations, by hardware id B (the radio module) of the operational firmware:
//   below 0x910   older radios (the 12-step transmit-power table)
//   OldGen*       older SAR generation (B ids 0x910 and up)
//   NewGen*       newer SAR generation (B ids 0x910 and up)
// The transmit-power code asks IsSecondHwIdBelow910 before the two generation
// tests, so no generation may own a B id below 0x910.
#pragma once

#include <cstddef>
#include <cstdint>

namespace HwIdTables {

template <size_t N> struct HwIdList {
    uint16_t Ids[N];
    static constexpr size_t Count = N;
};

// Fixed lists.
inline constexpr HwIdList<10> List10 = {
    {0x800, 0x900, 0x930, 0x910, 0xA00, 0xA10, 0xA20, 0x901, 0xA30, 0xA40}};
inline constexpr HwIdList<8> List8a = {{0x100, 0x201, 0x200, 0x300, 0x301, 0x302, 0x506, 0x530}};
inline constexpr HwIdList<8> List8b = {{0x900, 0x930, 0xA00, 0xA10, 0xA20, 0x901, 0xA30, 0xA40}};
inline constexpr HwIdList<7> List7 = {{0x900, 0xA00, 0xA10, 0xA20, 0x901, 0xA30, 0xA40}};
inline constexpr HwIdList<7> List7b = {{0x900, 0x901, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40}};
inline constexpr HwIdList<6> ProductIdExceptions = {
    {0x07DA, 0x07DC, 0x0A2A, 0x0A2B, 0x0AA7, 0x0AAA}};
inline constexpr HwIdList<9> DsbrHwIdTable = {
    {0x900, 0x901, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40, 0x930, 0x910}};

// Hardware id A names the controller core, hardware id B its radio module.

// Biquad filter bypass (IsHwIdPairInList11x2).
inline constexpr HwIdList<11> List11x2A = {
    {0x800, 0x900, 0x901, 0x910, 0x930, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40, 0xA50}};
inline constexpr HwIdList<2> List11x2B = {{0xA10, 0xA20}};

// Older SAR generation (IsOldGenController).
inline constexpr HwIdList<4> OldGenListA = {{0x900, 0x901, 0x910, 0x930}};
inline constexpr HwIdList<1> OldGenListB = {{0x930}};

// Controller-requested image load (IsHwIdPairInList4x6).
inline constexpr HwIdList<4> List4x6A = {{0x910, 0x401, 0xA00, 0xA10}};
inline constexpr HwIdList<6> List4x6B = {{0x300, 0x410, 0x502, 0xA10, 0xA20, 0xA30}};

// Newer SAR generation (IsNewGenController).
inline constexpr HwIdList<6> NewGenListA = {{0x910, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40}};
inline constexpr HwIdList<2> NewGenListB = {{0xA10, 0xA20}};

// Dock advertising (IsHwIdPairInList13x5).
inline constexpr HwIdList<13> List13x5A = {
    {0x800, 0x900, 0x901, 0x910, 0x930, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40, 0xA50, 0xA60, 0xA70}};
inline constexpr HwIdList<5> List13x5B = {{0x410, 0x502, 0x930, 0xA10, 0xA20}};

// IsFeatureSupported: Tile.
inline constexpr HwIdList<7> TileListA = {{0x910, 0x930, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40}};
inline constexpr HwIdList<8> TileListB = {{0x410, 0x502, 0x520, 0x930, 0xA10, 0xA20, 0xB00, 0xB10}};

// IsFeatureSupported: the CFA FIDs and the standby service.
inline constexpr HwIdList<16> CfaListA = {{0x400, 0x401, 0x530, 0x800, 0x900, 0x901, 0x910, 0x930,
                                           0xA00, 0xA10, 0xA20, 0xA30, 0xA40, 0xA50, 0xA60, 0xA70}};
inline constexpr HwIdList<9> CfaListB = {
    {0x300, 0x410, 0x502, 0x520, 0x930, 0xA10, 0xA20, 0xB00, 0xB10}};

// IsFeatureSupported: one OEM CFA service.
inline constexpr HwIdList<10> OemCfaListA = {
    {0x800, 0x900, 0x901, 0x910, 0x930, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40}};
inline constexpr HwIdList<8> OemCfaListB = {
    {0x410, 0x502, 0x520, 0x930, 0xA10, 0xA20, 0xB00, 0xB10}};

// IsFeatureSupported: the OEM tools service.
inline constexpr HwIdList<13> OemToolsListA = {
    {0x800, 0x900, 0x901, 0x910, 0x930, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40, 0xA50, 0xA60, 0xA70}};
inline constexpr HwIdList<7> OemToolsListB = {{0x410, 0x502, 0x930, 0xA10, 0xA20, 0xB00, 0xB10}};

// IsFeatureSupported: several services at once.
inline constexpr HwIdList<13> MultiServiceListA = {
    {0x800, 0x900, 0x901, 0x910, 0x930, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40, 0xA50, 0xA60, 0xA70}};
inline constexpr HwIdList<9> MultiServiceListB = {
    {0x300, 0x410, 0x502, 0x520, 0x930, 0xA10, 0xA20, 0xB00, 0xB10}};

template <size_t N> constexpr bool Contains(const HwIdList<N>& list, uint16_t id)
{
    for (size_t i = 0; i < N; ++i) {
        if (list.Ids[i] == id) {
            return true;
        }
    }
    return false;
}

template <size_t N> constexpr bool AllDistinct(const HwIdList<N>& list)
{
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i + 1; j < N; ++j) {
            if (list.Ids[i] == list.Ids[j]) {
                return false;
            }
        }
    }
    return true;
}

template <size_t N, size_t M> constexpr bool Disjoint(const HwIdList<N>& a, const HwIdList<M>& b)
{
    for (size_t i = 0; i < N; ++i) {
        if (Contains(b, a.Ids[i])) {
            return false;
        }
    }
    return true;
}

template <size_t N> constexpr bool AllAtLeast(const HwIdList<N>& list, uint16_t floor)
{
    for (size_t i = 0; i < N; ++i) {
        if (list.Ids[i] < floor) {
            return false;
        }
    }
    return true;
}

template <size_t N> constexpr bool AllIds12Bit(const HwIdList<N>& list)
{
    for (size_t i = 0; i < N; ++i) {
        if (list.Ids[i] > 0xFFF) {
            return false;
        }
    }
    return true;
}

// The three generations never share a controller.
static_assert(AllAtLeast(OldGenListB, 0x910) && AllAtLeast(NewGenListB, 0x910),
              "a generation B id below 0x910 would be taken for the 12-step table path");
static_assert(Disjoint(OldGenListB, NewGenListB),
              "the older and newer generations must not overlap");

static_assert(AllDistinct(List10) && AllDistinct(List8a) && AllDistinct(List8b) &&
              AllDistinct(List7) && AllDistinct(List7b) && AllDistinct(ProductIdExceptions) &&
              AllDistinct(DsbrHwIdTable));
static_assert(AllDistinct(List11x2A) && AllDistinct(List11x2B) && AllDistinct(OldGenListA) &&
              AllDistinct(OldGenListB) && AllDistinct(List4x6A) && AllDistinct(List4x6B) &&
              AllDistinct(NewGenListA) && AllDistinct(NewGenListB) && AllDistinct(List13x5A) &&
              AllDistinct(List13x5B));
static_assert(AllDistinct(TileListA) && AllDistinct(TileListB) && AllDistinct(CfaListA) &&
              AllDistinct(CfaListB) && AllDistinct(OemCfaListA) && AllDistinct(OemCfaListB) &&
              AllDistinct(OemToolsListA) && AllDistinct(OemToolsListB) &&
              AllDistinct(MultiServiceListA) && AllDistinct(MultiServiceListB));
static_assert(AllIds12Bit(List11x2A) && AllIds12Bit(List13x5A) && AllIds12Bit(CfaListA) &&
              AllIds12Bit(MultiServiceListB));

} // namespace HwIdTables
