"""The byte patterns the board's test programs write, as the host checks
them: byte k is (step * k + k // block + seed) & 0xFF."""

import functools

_ADD = [bytes((x + n) & 0xFF for x in range(256)) for n in range(256)]


@functools.lru_cache(maxsize=None)
def _first_block(step, block):
    assert step * block % 256 == 0
    return bytes((k * step) & 0xFF for k in range(block))


@functools.lru_cache(maxsize=None)
def stepped(size, seed, step, block):
    """The pattern's first size bytes, made a block at a time (each block is
    the first one's bytes plus its number and the seed) and kept: the checks
    compare the same files again after every cut."""
    first = _first_block(step, block)
    blocks = (size + block - 1) // block
    return b"".join(first.translate(_ADD[(j + seed) & 0xFF]) for j in range(blocks))[:size]
