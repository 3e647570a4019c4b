"""The page of the small storage tree rendered by headless Chromium at a
phone's width: every device has its status strip and its charts with a line
per series; the page is no wider than the phone; a screenshot of the whole
page is not blank and shows, inside every device's charts, the colours of
its lines and of its slot states. DAYREPORT_SCREENSHOT=FILE keeps the
screenshot."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import chromium  # noqa: E402
import day  # noqa: E402
import page  # noqa: E402
import smalltree as t  # noqa: E402

PHONE = 412
CHARTS = {  # chart titles of each device card, in order
    t.MI1: ["AC power", "DC voltage", "Temperature"],
    t.MI2: ["AC power", "DC voltage", "Temperature"],
    t.OFF: [],
    t.HYB: ["Power", "DC voltage", "Battery state of charge", "Battery power", "Temperature",
            "BMS modules read per row"],
    t.CP_SN: ["AC power", "DC voltage"],
    "ADtek dev_id 7": ["Temperature"],
}

# What the page looks like in the browser: per device card its SVG
# elements, with their boxes in page pixels and the lines they hold.
LAYOUT = r"""
Array.from(document.querySelectorAll('article.card')).map(card => ({
  key: card.dataset.key,
  name: card.querySelector('h3').textContent,
  svgs: Array.from(card.querySelectorAll('svg')).map(svg => {
    const r = svg.getBoundingClientRect();
    return {cls: svg.getAttribute('class'),
            title: svg.querySelector('title') ? svg.querySelector('title').textContent : '',
            box: [r.left + window.scrollX, r.top + window.scrollY, r.width, r.height],
            lines: Array.from(svg.querySelectorAll('path.line')).map(p => ({
              series: p.dataset.series, stroke: p.getAttribute('stroke'),
              length: p.getTotalLength()})),
            runs: Array.from(svg.querySelectorAll(':scope > rect[fill]')).map(r => r.getAttribute('fill'))};
  })}))
"""


def rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


class PageInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        exe = chromium.find_chromium()
        if not exe:
            raise unittest.SkipTest("no chromium on PATH (scripts/setup.sh installs Debian's chromium)")
        cls.top = tempfile.mkdtemp(prefix="dayreport-chromium-test-")
        root, lists = t.write_tree(cls.top)
        cls.day = day.Day([root], t.DAY, None, lists)
        cls.path = os.path.join(cls.top, "page.html")
        with open(cls.path, "w", encoding="utf-8") as f:
            f.write(page.render(cls.day, "test"))
        cls.browser = chromium.Chromium(exe)
        try:
            cls.browser.open(cls.path, PHONE)
            cls.layout = cls.browser.evaluate(LAYOUT)
            cls.width = cls.browser.evaluate("document.documentElement.scrollWidth")
            cls.png = cls.browser.screenshot()
        except Exception:
            cls.browser.close()
            shutil.rmtree(cls.top, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_every_device_has_its_svg_elements(self):
        cards = {c["name"]: c for c in self.layout}
        self.assertEqual(sorted(cards), sorted(d.name for d in self.day.ordered_devices()))
        for dev in self.day.ordered_devices():
            with self.subTest(device=dev.name):
                card = cards[dev.name]
                strips = [s for s in card["svgs"] if s["cls"] == "strip status"]
                charts = [s for s in card["svgs"] if s["cls"] == "chart"]
                self.assertEqual(len(strips), 1)
                self.assertEqual(len(strips[0]["runs"]) > 0, bool(dev.status))
                self.assertEqual([c["title"] for c in charts], CHARTS[dev.name])
                for svg in strips + charts:
                    x, y, w, h = svg["box"]
                    self.assertGreater(w, PHONE * 0.7)
                    self.assertGreater(h, 8)
                    self.assertLessEqual(x + w, PHONE + 0.5)
                for chart in charts:
                    self.assertTrue(chart["lines"], chart["title"])
                    for line in chart["lines"]:
                        self.assertGreaterEqual(line["length"], 0)

    def test_page_fits_the_phone(self):
        self.assertLessEqual(self.width, PHONE)

    def test_screenshot_is_not_blank_and_shows_every_device(self):
        keep = os.environ.get("DAYREPORT_SCREENSHOT")
        if keep:
            with open(keep, "wb") as f:
                f.write(self.png)
        image = chromium.read_png(self.png)
        width, height, _ = image
        self.assertEqual(width, PHONE)
        self.assertGreater(height, 2000)
        counts = chromium.colours(image)
        white = counts.get((255, 255, 255), 0)
        self.assertLess(white / (width * height), 0.95)
        self.assertGreater(len(counts), 50)
        for card in self.layout:
            for svg in card["svgs"]:
                inside = chromium.colours(image, svg["box"])
                with self.subTest(device=card["name"], svg=svg["title"] or svg["cls"]):
                    for line in svg["lines"]:
                        self.assertGreater(chromium.near(inside, rgb(line["stroke"])), 3, line["series"])
                    for fill in set(svg["runs"]):
                        self.assertGreater(chromium.near(inside, rgb(fill), 24), 3, fill)


if __name__ == "__main__":
    unittest.main()
