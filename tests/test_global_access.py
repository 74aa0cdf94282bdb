"""The simulator's rule for plain global loads and stores (ld.global /
st.global and their vector forms, reached through the seam's load_global<T>
and store_global<T>): an access must be naturally aligned to its size, or it
is the misaligned-address fault a GPU raises, and must lie inside one tensor
of the launch, or it is an illegal-address fault; the fault is reported
before the access reads or writes anything.

The test kernel (sim_kernels/global_access_kernels.cpp) has each of 32
threads move one word of 1, 2, 4, 8 or 16 bytes from a source buffer to a
destination buffer, the two buffers being the launch's memory. The correct
variants fill the destination exactly to its last byte; the planted faults
shift one offset by half a word, start a word before a buffer, or end the
last word one byte past it."""

import re

import hypothesis
import pytest
import torch
from hypothesis import strategies as st

SIZES = [1, 2, 4, 8, 16]
WORDS = 32
FILL = 0xEE


def simulator_reports(capfd):
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("brisk_sim:")]


def source_bytes(count):
    return (torch.arange(count, dtype=torch.int64) * 7 % 251).to(torch.uint8)


def move(gpu, size, source_count, load_offset, destination_count, store_offset):
    source = source_bytes(source_count)
    destination = torch.full((destination_count,), FILL, dtype=torch.uint8)
    error = gpu.global_access(size, source, load_offset, destination, store_offset)
    return error, gpu.device_synchronize(), source, destination


# name: (source bytes, load offset, destination bytes, store offset) for words of `size` bytes.
SERVED = {
    "whole-buffers": lambda size: (WORDS * size, 0, WORDS * size, 0),  # the last word ends at the end
    "a-word-in": lambda size: ((WORDS + 1) * size, size, (WORDS + 1) * size, size),
}


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("name", SERVED)
def test_aligned_accesses_inside_the_launch_tensors_are_served(gpu, err, capfd, size, name):
    source_count, load_offset, destination_count, store_offset = SERVED[name](size)
    error, status, source, destination = move(gpu, size, source_count, load_offset, destination_count, store_offset)
    assert (error, status) == (err.success, err.success)
    assert simulator_reports(capfd) == []
    moved = WORDS * size
    assert torch.equal(destination[store_offset : store_offset + moved], source[load_offset : load_offset + moved])
    assert (destination[:store_offset] == FILL).all()


# name: (instruction, fault, buffers and offsets for words of `size` bytes,
#        sizes it applies to, the word whose access faults).
FAULTS = {
    "load-misaligned": ("ld.global", "misaligned", lambda s: ((WORDS + 1) * s, s // 2, WORDS * s, 0), 0),
    "store-misaligned": ("st.global", "misaligned", lambda s: (WORDS * s, 0, (WORDS + 1) * s, s // 2), 0),
    "load-starts-before": ("ld.global", "illegal", lambda s: (WORDS * s, -s, WORDS * s, 0), 0),
    "store-starts-before": ("st.global", "illegal", lambda s: (WORDS * s, 0, WORDS * s, -s), 0),
    "load-ends-a-byte-past": ("ld.global", "illegal", lambda s: (WORDS * s - 1, 0, WORDS * s, 0), WORDS - 1),
    "store-ends-a-byte-past": ("st.global", "illegal", lambda s: (WORDS * s, 0, WORDS * s - 1, 0), WORDS - 1),
}
FAULT_CASES = [(name, size) for name in FAULTS for size in SIZES if size > 1 or "misaligned" not in name]


@pytest.mark.parametrize("name, size", FAULT_CASES, ids=[f"{n}-{s}" for n, s in FAULT_CASES])
def test_planted_misaligned_and_outside_accesses_are_the_faults_a_gpu_raises(gpu, err, capfd, name, size):
    instruction, fault, layout, faulting_word = FAULTS[name]
    source_count, load_offset, destination_count, store_offset = layout(size)
    error, status, source, destination = move(gpu, size, source_count, load_offset, destination_count, store_offset)
    assert error == err.success  # the launch itself is valid
    assert status == (err.misaligned_address if fault == "misaligned" else err.illegal_address)
    reports = simulator_reports(capfd)
    assert len(reports) == 1, reports
    assert "kernel void sim_selftest::global_access_kernel<" in reports[0], reports[0]
    assert f"thread ({faulting_word},0,0)" in reports[0], reports[0]
    if fault == "misaligned":
        expected = rf"{instruction} of {size} bytes at global address 0x[0-9a-f]+ is not {size}-byte aligned: " \
                   r"a misaligned address"
    else:
        expected = rf"{instruction} of {size} bytes at global address 0x[0-9a-f]+ does not lie inside one tensor " \
                   r"of the launch: an illegal address"
    assert re.search(expected, reports[0]), reports[0]
    # The faulting word was neither read into nor written; the threads before it moved theirs.
    word = slice(store_offset + faulting_word * size, store_offset + (faulting_word + 1) * size)
    assert (destination[max(word.start, 0) : word.stop] == FILL).all()
    before = faulting_word * size
    if before:
        assert torch.equal(destination[store_offset : store_offset + before], source[load_offset : load_offset + before])
    # Sticky until the device is reset, as on hardware.
    assert gpu.get_last_error() == status
    assert gpu.device_reset() == err.success
    assert move(gpu, size, WORDS * size, 0, WORDS * size, 0)[:2] == (err.success, err.success)


def first_fault(size, load_offset, store_offset, source, destination):
    """What the in-order schedule meets first: each thread loads, then
    stores, thread 0 first. An access past its own buffer that lands inside
    the other one is inside a tensor of the launch, legal as on a GPU (the
    allocator may place the two side by side), so the addresses decide."""
    tensors = [(t.data_ptr(), t.data_ptr() + t.numel()) for t in (source, destination)]
    for t in range(WORDS):
        for base, offset in ((source.data_ptr(), load_offset), (destination.data_ptr(), store_offset)):
            begin = base + offset + t * size
            if begin % size:
                return "misaligned_address"
            if not any(low <= begin and begin + size <= high for low, high in tensors):
                return "illegal_address"
    return "success"


def inside_own_buffers(size, source_count, load_offset, destination_count, store_offset):
    buffers = ((load_offset, source_count), (store_offset, destination_count))
    return all(0 <= offset + t * size and offset + (t + 1) * size <= count
               for t in range(WORDS) for offset, count in buffers)


@hypothesis.settings(max_examples=60, deadline=None)
@hypothesis.given(size=st.sampled_from(SIZES), load_offset=st.integers(-40, 80), store_offset=st.integers(-40, 80),
                  source_count=st.integers(1, 600), destination_count=st.integers(1, 600))
def test_any_offsets_move_the_words_or_raise_the_first_fault(selftest_module, err, size, load_offset, store_offset,
                                                             source_count, destination_count):
    gpu = selftest_module
    gpu.device_reset()
    gpu.set_schedule(1, 0)
    error, status, source, destination = move(gpu, size, source_count, load_offset, destination_count,
                                              store_offset)
    gpu.device_reset()
    assert error == err.success
    assert status == getattr(err, first_fault(size, load_offset, store_offset, source, destination))
    if status == err.success and inside_own_buffers(size, source_count, load_offset, destination_count, store_offset):
        moved = WORDS * size
        assert torch.equal(destination[store_offset : store_offset + moved],
                           source[load_offset : load_offset + moved])
