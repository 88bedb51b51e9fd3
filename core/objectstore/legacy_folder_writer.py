#!/usr/bin/python3
"""Writes a folder as the objects of the older per-file folder manifest, for tests.

usage: legacy_folder_writer.py <folder> <chunk size> <pack below> <out dir>

Files smaller than <pack below> bytes (and not empty) are packed back to back into shared
chunks, each lying whole inside one chunk at its "offsetInChunk"; every other file owns the
chunks [startChunk, endChunk) of the chunk size (none for an empty file). Regular files take the
first chunks, packed chunks follow. <out dir> receives "manifest.json" and one "chunk-<i>" per
chunk. Paths are relative to <folder> with "/" separators; checksums are BLAKE3 (b3sum).
"""

import json
import os
import subprocess
import sys


def blake3_hex(data):
    done = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return done.stdout.decode().strip()


def main():
    folder, chunk_size, pack_below, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    paths = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(base, name)
            paths.append(os.path.relpath(full, folder).replace(os.sep, "/"))
    entries, chunks, packed = [], [], []
    for rel in paths:
        with open(os.path.join(folder, rel), "rb") as f:
            data = f.read()
        entry = {"path": rel, "size": len(data), "checksum": blake3_hex(data)}
        if 0 < len(data) < pack_below:
            packed.append((entry, data))
            entries.append(entry)
            continue
        entry["startChunk"] = len(chunks)
        for at in range(0, len(data), chunk_size):
            chunks.append(data[at:at + chunk_size])
        entry["endChunk"] = len(chunks)
        entries.append(entry)
    current = None
    for entry, data in packed:
        if current is None or len(chunks[current]) + len(data) > chunk_size:
            chunks.append(b"")
            current = len(chunks) - 1
        entry["startChunk"] = current
        entry["endChunk"] = current + 1
        entry["offsetInChunk"] = len(chunks[current])
        chunks[current] += data
    os.makedirs(out, exist_ok=True)
    for i, data in enumerate(chunks):
        with open(os.path.join(out, f"chunk-{i}"), "wb") as f:
            f.write(data)
    manifest = {"version": 1, "chunkSize": chunk_size, "files": entries,
                "totalChunks": len(chunks), "totalSize": sum(e["size"] for e in entries)}
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f)


if __name__ == "__main__":
    main()
