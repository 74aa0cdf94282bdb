"""The simulator's warpgroup-MMA rules checked against CuTe's.

The simulator states the hardware rules of wgmma as data (brisk_sim/sm90.h):
the decode of a shared-memory matrix descriptor, the shared address from
which the MMA reads operand element (mn, k) through a descriptor, and which
tile element each thread's accumulator register and A-fragment value holds.
CuTe states the same rules its own way: canonical GMMA layouts
(GMMA::Layout_{K,MN}_{INTER,SW32,SW64,SW128}_Atom tiled to an operand tile),
descriptors built from them by make_gmma_desc and advanced per k-block by its
DescriptorIterator, and the CLayout / ALayout of each MMA_Traits. The
test kernels in sim_kernels/gmma_layout_checks.cpp evaluate both on the host;
these tests compare them element by element, for every descriptor form of
16-bit operands, every swizzle, both major modes, several tile shapes, tile
orders and base addresses, and for the tile forms of the attention kernel,
whose addresses are also computed here from the tile layout itself.
"""

import itertools

import pytest

import sim_selftest

ELEMENTS = ["bf16", "f16"]
SWIZZLES = ["INTER", "SW32", "SW64", "SW128"]
ORDERS = ["mnfirst", "kfirst"]  # canonical atoms tiled along MN first, or along K first
# (MN, K) extents of the tile the canonical atom is tiled to; the operands
# are its k-steps, the MN x 16 sub-tiles. A K-major atom spans 8 (INTER) to
# 64 (SW128) 16-bit elements along K, so K-major tiles are 64 wide.
TILES = {"K": [(64, 64), (256, 64)], "MN": [(64, 16), (256, 16), (64, 64), (256, 64)]}

CUTE_LAYOUT_TYPE = {"INTER": "INTERLEAVE", "SW32": "B32", "SW64": "B64", "SW128": "B128"}
SWIZZLE_BYTES = {"INTER": 0, "SW32": 32, "SW64": 64, "SW128": 128}
SWIZZLE_BYTES_BY_LAYOUT_TYPE = {"INTERLEAVE": 0, "B32": 32, "B64": 64, "B128": 128}

# Shared addresses of the tiles: aligned to the 1024-byte period of every
# swizzle, plus for each swizzle one base aligned to its own period only
# (256 bytes for 32B, 512 for 64B) and, without swizzle, a base aligned to
# 16 bytes only. CuTe's descriptors have base offset 0, which holds for all.
COMMON_BASES = [0, 8192, 73728, 147456]
EXTRA_BASES = {"INTER": [2064], "SW32": [8448], "SW64": [8704], "SW128": []}

FORMS = [
    (f"{element}_{major}_{swizzle}_{mn}x{kt}_{order}", element, major, swizzle, mn, kt)
    for element in ELEMENTS
    for major in ["K", "MN"]
    for swizzle in SWIZZLES
    for (mn, kt) in TILES[major]
    for order in ORDERS
]
FORM_CASES = [
    pytest.param(form, base, id=f"{form[0]}-at{base}")
    for form in FORMS
    for base in COMMON_BASES + EXTRA_BASES[form[3]]
]


@pytest.fixture(scope="session")
def gmma():
    return sim_selftest.module()


@pytest.fixture(scope="session")
def layout_types(gmma):
    return gmma.gmma_cute_layout_types()


def mismatch_report(what, coordinates, expected, actual, limit=12):
    """'' when expected == actual element by element, else the first mismatches."""
    assert len(expected) == len(actual) == len(coordinates), (what, len(expected), len(actual))
    bad = [(c, e, a) for c, e, a in zip(coordinates, expected, actual) if e != a]
    if not bad:
        return ""
    lines = [f"{what}: {len(bad)} of {len(expected)} elements differ"]
    lines += [f"  element {c}: expected {e}, got {a}" for c, e, a in bad[:limit]]
    return "\n".join(lines)


def grid(*extents):
    """Coordinates in the order the checks emit them (last index fastest)."""
    return list(itertools.product(*[range(e) for e in extents]))


def slab_address(base, row, channel):
    """Byte of (row, channel) of a 64 x 576 tile of 16-bit elements stored as
    nine 64-channel slabs of 8192 bytes: row r at 128 r in its slab, its
    16-byte chunk c at chunk c XOR (r mod 8)."""
    slab, within = divmod(channel, 64)
    chunk, offset = divmod(within, 8)
    return base + 8192 * slab + 128 * row + 16 * (chunk ^ (row % 8)) + 2 * offset


# ---- the registries of the check module name exactly the forms tabled here


def test_check_module_covers_the_tabled_forms(gmma):
    assert sorted(gmma.gmma_operand_forms()) == sorted(form[0] for form in FORMS)
    assert sorted(gmma.gmma_partition_configs()) == sorted(PARTITION_CONFIGS)
    assert sorted(gmma.gmma_fragment_traits()) == sorted(FRAGMENT_TRAITS)


# ---- descriptor words: our encoder, CuTe's GmmaDescriptor bitfields, our decoder

ENCODINGS = [
    # start address, leading byte offset, stride byte offset, swizzle, base offset
    (0, 16, 1024, "bytes128", 0),
    (8192 + 32, 16, 1024, "bytes128", 0),
    (147456 + 96, 8192, 1024, "bytes128", 0),
    (73728 + 2048, 8192, 1024, "bytes128", 2),
    (262128, 262128, 262128, "bytes64", 7),
    (16, 0, 16, "bytes32", 3),
    (2064, 128, 1024, "none", 0),
    (73728, 2048, 256, "bytes32", 5),
    (4096 + 48, 4096, 8192, "bytes64", 1),
    (1040, 262128, 0, "none", 4),
]
SWIZZLE_NAMES = {"none": "INTERLEAVE", "bytes32": "B32", "bytes64": "B64", "bytes128": "B128"}


@pytest.mark.parametrize("start, lbo, sbo, swizzle, base_offset", ENCODINGS)
def test_descriptor_word_fields_agree_with_cute_bitfields(gmma, layout_types, start, lbo, sbo, swizzle, base_offset):
    word = gmma.gmma_make_descriptor(start, lbo, sbo, swizzle, base_offset)
    cute_type = SWIZZLE_NAMES[swizzle]
    assert gmma.gmma_cute_descriptor_fields(word) == [
        start >> 4,
        lbo >> 4,
        sbo >> 4,
        base_offset,
        layout_types[cute_type],
    ], f"make_smem_descriptor word {word:#018x} read through CuTe's GmmaDescriptor"
    assert gmma.gmma_sim_descriptor_fields(word) == [
        start,
        lbo,
        sbo,
        base_offset,
        SWIZZLE_BYTES_BY_LAYOUT_TYPE[cute_type],
    ], f"decode_smem_descriptor({word:#018x})"


# ---- every canonical operand form, through CuTe's make_gmma_desc


@pytest.mark.parametrize("form, base", FORM_CASES)
def test_operand_addresses_agree_with_cute_layout(gmma, layout_types, form, base):
    name, _element, major, swizzle, mn, kt = form
    coordinates = grid(mn, 16)
    for k_step in range(kt // 16):
        r = gmma.gmma_operand_form(name, base, k_step)
        label = f"{name} at {base}, k-step {k_step}, CuTe descriptor {r['descriptor'][0]:#018x}"
        cute = r["cute_fields"]
        # CuTe's own view of the form (its shared address as the tile placement says).
        assert cute[0] * 16 == r["expected_start_address"][0], f"{label}: CuTe start address"
        assert cute[4] == layout_types[CUTE_LAYOUT_TYPE[swizzle]], f"{label}: CuTe layout type"
        assert r["cute_operand_address"] == r["cute_address"], f"{label}: CuTe sub-tile addresses"
        assert len(set(r["cute_address"])) == mn * 16, f"{label}: CuTe addresses must be distinct"
        # Our decode of CuTe's descriptor.
        assert r["sim_fields"] == [cute[0] * 16, cute[1] * 16, cute[2] * 16, cute[3], SWIZZLE_BYTES[swizzle]], (
            f"{label}: decode_smem_descriptor vs CuTe bitfields"
        )
        # Every element of the operand.
        report = mismatch_report(
            f"{label}: operand_element_address(desc, {major}, mn, k, 2) vs CuTe's address of (mn, {16 * k_step} + k)",
            coordinates,
            r["cute_address"],
            r["sim_address"],
        )
        assert not report, report


# ---- k-blocks as CuTe's gemm reaches them: TiledMMA partitions and DescriptorIterator

# name: (A operand (major, swizzle, 64 rows) or None for register A, B operand (major, swizzle, N))
PARTITION_CONFIGS = {
    "bf16_64x64_ss_K_SW128_K_SW128": (("K", "SW128", 64), ("K", "SW128", 64)),
    "f16_64x64_ss_K_SW128_K_SW128": (("K", "SW128", 64), ("K", "SW128", 64)),
    "bf16_64x64_ss_K_SW64_MN_SW32": (("K", "SW64", 64), ("MN", "SW32", 64)),
    "f16_64x64_ss_K_INTER_MN_INTER": (("K", "INTER", 64), ("MN", "INTER", 64)),
    "bf16_64x256_rs_MN_SW128": (None, ("MN", "SW128", 256)),
    "f16_64x256_rs_MN_SW128": (None, ("MN", "SW128", 256)),
    "bf16_64x256_rs_K_SW128": (None, ("K", "SW128", 256)),
}


@pytest.mark.parametrize("config", sorted(PARTITION_CONFIGS))
def test_descriptor_iterator_k_blocks_agree_with_cute(gmma, config):
    a_operand, b_operand = PARTITION_CONFIGS[config]
    base_a, base_b = 8192, 73728
    reference = None
    for thread in (0, 45, 127):
        r = gmma.gmma_partitioned(config, base_a, base_b, thread)
        descriptors = {op: r[f"{op}_descriptor"] for op, operand in (("a", a_operand), ("b", b_operand)) if operand}
        if reference is None:
            reference = descriptors
        assert descriptors == reference, f"{config}: thread {thread} sees other descriptors than thread 0"
        for op, operand in (("a", a_operand), ("b", b_operand)):
            if operand is None:
                assert f"{op}_descriptor" not in r
                continue
            major, swizzle, rows = operand
            assert r[f"{op}_shape"] == [rows, 16, 4]
            # CuTe's iterator-advanced k-block descriptors are the ones make_gmma_desc gives for the k-steps.
            assert r[f"{op}_descriptor"] == r[f"{op}_local_tile_descriptor"], f"{config} {op}: CuTe k-blocks"
            coordinates = grid(4, rows, 16)
            report = mismatch_report(
                f"{config} operand {op} ({major}-major {swizzle}), (k-block, mn, k), descriptors "
                + ", ".join(f"{w:#018x}" for w in r[f"{op}_descriptor"]),
                coordinates,
                r[f"{op}_cute_address"],
                r[f"{op}_sim_address"],
            )
            assert not report, report


# ---- the attention kernel's tiles

TILE_BASES = [0, 73728, 147456]  # a 64 x 576 tile of 16-bit elements is 73728 bytes


@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("base", TILE_BASES)
def test_query_key_tile_k_steps(gmma, element, base):
    """K-major 128B-swizzled reads of a 64 x 576 query or key tile in 36
    k-steps of 16 channels: slab s // 4, 32 bytes per k-step in the row,
    stride byte offset 1024 (8 rows of 128 bytes)."""
    r = gmma.gmma_query_key_tile(element, base, 16)
    # CuTe's canonical K-major SW128 layout tiled to 64 x 576 is this slab layout,
    # and its descriptors of the k-steps are the kernel's.
    assert r["sim_descriptor"] == r["cute_descriptor"], [
        (s, f"{ours:#018x}", f"{theirs:#018x}")
        for s, (ours, theirs) in enumerate(zip(r["sim_descriptor"], r["cute_descriptor"]))
        if ours != theirs
    ]
    coordinates = grid(36, 64, 16)
    expected = [slab_address(base, row, 16 * s + k) for s, row, k in coordinates]
    for source in ("cute_address", "sim_address"):
        report = mismatch_report(
            f"{element} query/key tile at {base}, {source} of (k-step, row, k)", coordinates, expected, r[source]
        )
        assert not report, report


@pytest.mark.parametrize("leading_byte_offset", [1024, 8192, 262128])
def test_k_major_swizzled_reads_ignore_leading_byte_offset(gmma, leading_byte_offset):
    """CuTe (GmmaDescriptor, make_gmma_desc<Major::K>): the leading byte offset
    is unused by the swizzled K-major layouts, whose 16-element k-step lies
    within one swizzle row; CuTe writes 1 there. Any other value reads the same bytes."""
    r = gmma.gmma_query_key_tile("bf16", 8192, leading_byte_offset)
    coordinates = grid(36, 64, 16)
    expected = [slab_address(8192, row, 16 * s + k) for s, row, k in coordinates]
    report = mismatch_report(
        f"query/key tile with leading byte offset {leading_byte_offset}, (k-step, row, k)",
        coordinates,
        expected,
        r["sim_address"],
    )
    assert not report, report


@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("base", TILE_BASES)
def test_value_operand_is_the_key_tile_read_mn_major(gmma, element, base):
    """The value operand of the 64x256x16 MMA: the key tile read MN-major with
    128B swizzle, N = 256 channels along the row, K = 16 key rows; leading
    byte offset = slab stride 8192, stride byte offset = 1024 (8 key rows).
    Element (n, k) of k-step j of channel half h is key row 16 j + k,
    channel 256 h + n."""
    r = gmma.gmma_value_operand(element, base)
    # CuTe's canonical MN-major SW128 layout tiled K first over (512 channels, 64 keys)
    # gives the same descriptors as the kernel builds.
    assert r["sim_descriptor"] == r["cute_descriptor"], [
        (i, f"{ours:#018x}", f"{theirs:#018x}")
        for i, (ours, theirs) in enumerate(zip(r["sim_descriptor"], r["cute_descriptor"]))
        if ours != theirs
    ]
    coordinates = grid(2, 4, 256, 16)
    expected = [slab_address(base, 16 * j + k, 256 * h + n) for h, j, n, k in coordinates]
    for source in ("cute_k_major_address", "cute_address", "sim_address"):
        report = mismatch_report(
            f"{element} value operand at {base}, {source} of (channel half, k-step, n, k)",
            coordinates,
            expected,
            r[source],
        )
        assert not report, report


# ---- register fragments against CuTe's MMA_Traits

FRAGMENT_TRAITS = [
    f"{element}_64x{n}_{source}" for element in ELEMENTS for n in (64, 256) for source in ("ss", "rs")
]


@pytest.mark.parametrize("traits", FRAGMENT_TRAITS)
def test_accumulator_registers_agree_with_cute_clayout(gmma, traits):
    r = gmma.gmma_fragment_layouts(traits)
    n = int(traits.split("_")[1].split("x")[1])
    assert r["n"] == [n]
    assert r["threads"] == [128] and r["thread_id"] == list(range(128)), "CuTe's ThrID is the warpgroup's thread"
    assert r["registers"] == [n // 2]
    assert sorted(r["c_index"]) == list(range(64 * n)), "CuTe's CLayout covers the tile once"
    coordinates = grid(128, n // 2)
    expected = [(index % 64, index // 64) for index in r["c_index"]]
    actual = list(zip(r["c_sim_row"], r["c_sim_col"]))
    report = mismatch_report(
        f"{traits}: accumulator_coordinate(thread, reg) vs CuTe CLayout (row, col)", coordinates, expected, actual
    )
    assert not report, report


@pytest.mark.parametrize("traits", [t for t in FRAGMENT_TRAITS if t.endswith("_rs")])
def test_a_fragment_values_agree_with_cute_alayout(gmma, traits):
    r = gmma.gmma_fragment_layouts(traits)
    assert r["a_values"] == [8]
    assert sorted(r["a_index"]) == list(range(64 * 16)), "CuTe's ALayout covers the 64 x 16 tile once"
    coordinates = grid(128, 8)
    expected = [(index % 64, index // 64) for index in r["a_index"]]
    actual = list(zip(r["a_sim_row"], r["a_sim_col"]))
    report = mismatch_report(
        f"{traits}: a_fragment_coordinate(thread, value) vs CuTe ALayout (row, col)", coordinates, expected, actual
    )
    assert not report, report
