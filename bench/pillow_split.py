#!/usr/bin/env python3
"""A Pillow script a user might write: IN EVEN ODD, the stored even and odd rows."""
import sys

from PIL import Image

source, even_path, odd_path = sys.argv[1:4]
image = Image.open(source).convert("RGB")
width, height = image.size
data = image.tobytes()
line = width * 3
rows = [data[i * line:(i + 1) * line] for i in range(height)]
# Pillow counts from the top line; a BMP stores the bottom line first.
stored = rows[::-1]
for path, parity in ((even_path, 0), (odd_path, 1)):
    kept = stored[parity::2][::-1]
    Image.frombytes("RGB", (width, len(kept)), b"".join(kept)).save(path, "BMP")
