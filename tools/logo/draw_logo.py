#!/usr/bin/env python3
"""Draws shared/web/logo.svg and shared/web/logo-white.svg: the Zelquist badge with its
emblem, the name, the bar with "SUPPORT" and the line below it.

The letters are simple geometric outlines built from rectangles, slanted
strokes and ring segments, so the files need no font. Run from the repository
root after changing the drawing: python3 tools/logo/draw_logo.py
"""
import math
import pathlib

WIDTH, HEIGHT = 4096, 1276
# The page draws the logo 22 px left and 14 px up at 84 px high; the margins
# below are that space in canvas units, so the badge lines up with the text.
LEFT, TOP = 334, 213
BADGE = 850


def area(poly):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1])) / 2


def oriented(poly, clockwise=True):
    # SVG's y axis points down, so a positive shoelace area is clockwise on screen.
    return poly if (area(poly) > 0) == clockwise else poly[::-1]


def rect(x, y, w, h):
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]


def arc_band(cx, cy, r_out, r_in, a0, a1, steps=None):
    """A ring segment from angle a0 to a1 (degrees, y up, counter-clockwise)."""
    steps = steps or max(6, int(abs(a1 - a0) / 6))
    outer, inner = [], []
    for i in range(steps + 1):
        a = math.radians(a0 + (a1 - a0) * i / steps)
        outer.append((cx + r_out * math.cos(a), cy - r_out * math.sin(a)))
        inner.append((cx + r_in * math.cos(a), cy - r_in * math.sin(a)))
    return outer + inner[::-1]


def circle(cx, cy, r, steps=72):
    return [(cx + r * math.cos(2 * math.pi * i / steps), cy - r * math.sin(2 * math.pi * i / steps))
            for i in range(steps)]


# Glyphs on a cap height of 1 (y down from the cap line), stroke t.
# Each returns (width, solids, holes).
def glyph(ch, t):
    d = t * 1.35  # horizontal thickness of a slanted stroke
    if ch == "I":
        return t, [rect(0, 0, t, 1)], []
    if ch == "L":
        w = 0.56
        return w, [rect(0, 0, t, 1), rect(0, 1 - t, w, t)], []
    if ch in "EF":
        w = 0.56
        s = [rect(0, 0, t, 1), rect(0, 0, w, t), rect(0, 0.5 - t / 2, w * 0.88, t)]
        if ch == "E":
            s.append(rect(0, 1 - t, w, t))
        return w, s, []
    if ch == "T":
        w = 0.68
        return w, [rect(0, 0, w, t), rect(w / 2 - t / 2, 0, t, 1)], []
    if ch == "H":
        w = 0.74
        return w, [rect(0, 0, t, 1), rect(w - t, 0, t, 1), rect(0, 0.5 - t / 2, w, t)], []
    if ch == "Z":
        w = 0.62
        return w, [[(0, 0), (w, 0), (w, t), (d, 1 - t), (w, 1 - t), (w, 1), (0, 1), (0, 1 - t),
                    (w - d, t), (0, t)]], []
    if ch == "N":
        w = 0.76
        return w, [rect(0, 0, t, 1), rect(w - t, 0, t, 1), [(0, 0), (d, 0), (w, 1), (w - d, 1)]], []
    if ch == "A":
        w = 0.8
        left = [(0, 1), (d, 1), (w / 2 + d / 2, 0), (w / 2 - d / 2, 0)]
        right = [(w, 1), (w - d, 1), (w / 2 - d / 2, 0), (w / 2 + d / 2, 0)]
        y = 0.64
        return w, [left, right, rect(w * 0.22, y, w * 0.56, t * 0.9)], []
    if ch in "OQ":
        w = 1.0
        solids = [circle(0.5, 0.5, 0.5)]
        holes = [circle(0.5, 0.5, 0.5 - t)]
        if ch == "Q":
            solids.append([(0.56, 0.66), (0.7, 0.56), (1.06, 0.94), (0.92, 1.06)])
        return w + (0.04 if ch == "Q" else 0), solids, holes
    if ch == "U":
        w = 0.74
        r = w / 2
        return w, [rect(0, 0, t, 1 - r), rect(w - t, 0, t, 1 - r),
                   arc_band(r, 1 - r, r, r - t, 180, 360)], []
    if ch == "D":
        w = 0.8
        c = w - 0.5
        return w, [rect(0, 0, t, 1), rect(0, 0, c, t), rect(0, 1 - t, c, t),
                   arc_band(c, 0.5, 0.5, 0.5 - t, -90, 90)], []
    if ch in "PR":
        bowl = 0.6
        c = 0.3
        w = c + bowl / 2
        s = [rect(0, 0, t, 1), rect(0, 0, c, t), rect(0, bowl - t, c, t),
             arc_band(c, bowl / 2, bowl / 2, bowl / 2 - t, -90, 90)]
        if ch == "R":
            w = 0.66
            s.append([(c - 0.02, bowl - t), (c - 0.02 + d, bowl - t), (w, 1), (w - d, 1)])
        return w, s, []
    if ch == "S":
        r = (1 + t) / 4
        w = 2 * r
        return w, [arc_band(r, r, r, r - t, 0, 270), arc_band(r, 1 - r, r, r - t, 90, -180)], []
    if ch == " ":
        return 0.45, [], []
    raise ValueError(ch)


def lettering(text, x, y, cap, t, gap):
    """Solids and holes of a line of text starting at (x, y) (top of the caps)."""
    solids, holes = [], []
    for ch in text:
        w, s, h = glyph(ch, t)
        place = lambda p: [(x + px * cap, y + py * cap) for px, py in p]
        solids += [place(p) for p in s]
        holes += [place(p) for p in h]
        x += (w + gap) * cap
    return solids, holes, x - gap * cap


def path_data(solids, holes=()):
    parts = []
    for poly, cw in [(p, True) for p in solids] + [(p, False) for p in holes]:
        poly = oriented(poly, cw)
        pts = " ".join(f"{px:.1f} {py:.1f}" for px, py in poly)
        parts.append(f"M{pts}Z")
    return "".join(parts)


def badge_path(x, y, s, r):
    # Top-left and bottom-right corners rounded, the other two square.
    return (f"M{x} {y + r}A{r} {r} 0 0 1 {x + r} {y}H{x + s}V{y + s - r}"
            f"A{r} {r} 0 0 1 {x + s - r} {y + s}H{x}Z")


def drawing():
    shapes = {}
    shapes["badge"] = badge_path(LEFT, TOP, BADGE, 230)
    cx, cy, r = LEFT + BADGE / 2, TOP + BADGE / 2, 300
    zw, zs, _ = glyph("Z", 0.24)
    z_cap = 300
    z = [(cx - zw * z_cap / 2 + px * z_cap, cy - z_cap / 2 + py * z_cap) for px, py in zs[0]]
    shapes["emblem"] = path_data([circle(cx, cy, r, 96)], [z])

    x0 = LEFT + BADGE + 110
    s, h, x_end = lettering("ZELQUIST", x0, TOP, 380, 0.22, 0.16)
    shapes["name"] = path_data(s, h)
    bar_top, bar_h = TOP + 450, 230
    shapes["bar"] = f"M{x0} {bar_top}H{x_end:.1f}V{bar_top + bar_h}H{x0}Z"
    s, h, _ = lettering("SUPPORT", x0 + 70, bar_top + (bar_h - 130) / 2, 130, 0.2, 0.5)
    shapes["barText"] = path_data(s, h)
    s, h, _ = lettering("HULP OP AFSTAND", x0, TOP + BADGE - 110, 110, 0.17, 0.3)
    shapes["line"] = path_data(s, h)
    return shapes


COLOURS = {
    "logo.svg": {"badge": "#aaaaaa", "emblem": "#514ae2", "name": "#171717", "bar": "#514ae2",
                 "barText": "#ffffff", "line": "#444444"},
    "logo-white.svg": {"badge": "#ffffff", "emblem": "#aaaaaa", "name": "#ffffff",
                       "bar": "#ffffff", "barText": "#aaaaaa", "line": "#ffffff"},
}


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    shapes = drawing()
    for name, colours in COLOURS.items():
        body = "".join(f'<path fill="{colours[k]}" d="{d}"/>\n' for k, d in shapes.items())
        svg = (f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {WIDTH} {HEIGHT}" '
               f'width="{WIDTH}" height="{HEIGHT}">\n<title>Zelquist</title>\n{body}</svg>\n')
        (root / "shared" / "web" / name).write_text(svg)


if __name__ == "__main__":
    main()
