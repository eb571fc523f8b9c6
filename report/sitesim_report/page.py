"""One HTML page: its sections, its figures (written by figures.common.show),
its notes and the list of what it does not show. Pure: no drawing."""

import html
import os
import sys

from .tables import InputError

__all__ = ["Report", "html_table"]


class Report:
    """One page: its input files are read from `study_dir`, the page and its
    figures are written to `out`."""

    def __init__(self, study_dir, out, label=None):
        self.dir = study_dir
        self.out = out
        self.label = label  # names the study in every problem line of a comparison
        self.sections = []  # (title, [html pieces])
        self.problems = []  # lines about missing or malformed files
        self.failed = False
        self.figure_count = 0

    # --- inputs -------------------------------------------------------------

    def problem(self, text, failed=True):
        """A line in the page's list of what is not shown; a failure is also
        said on standard error and sets the exit status."""
        if self.label:
            text = f"{self.label}: {text}"
        if failed:
            print(f"sitesim-report: {text}", file=sys.stderr)
            self.failed = True
        self.problems.append(text if text.endswith(".") else text + ".")

    def load(self, name, loader, left_out="its figures are left out"):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            self.problem(f"{name} is missing: {left_out}", failed=False)
            return None
        try:
            return loader(path)
        except InputError as e:
            self.problem(f"{e}: {left_out}")
        except (OSError, UnicodeError) as e:
            self.problem(f"{name} cannot be read ({e}): {left_out}")
        return None

    # --- output -------------------------------------------------------------

    def section(self, title):
        """The pieces of the section `title`: the last section's, when it has that title."""
        if self.sections and self.sections[-1][0] == title:
            return self.sections[-1][1]
        pieces = []
        self.sections.append((title, pieces))
        return pieces

    def note(self, section, stem, text):
        """A short note in place of the figure `stem`, which has nothing to show."""
        section.append(f'<p class="note" data-note="{stem}">{html.escape(text)}</p>')

    def add_figure(self, section, stem, caption, drawn, width):
        """The figure `stem` (its PNG and SVG already written to `out`), shown
        `width` CSS pixels wide; `drawn` the points each of its axes shows."""
        self.figure_count += 1
        section.append(
            f'<figure data-drawn="{" ".join(map(str, drawn))}">'
            f'<img src="{stem}.png" alt="{html.escape(caption)}" style="width:{width}px">'
            f'<figcaption>{html.escape(caption)} '
            f'(<a href="{stem}.svg">SVG</a>)</figcaption></figure>'
        )

    def write_page(self, title, header):
        """The page: its title, the header table (HTML) and the sections."""
        parts = [
            "<!DOCTYPE html>",
            '<html lang="en"><head><meta charset="utf-8">',
            f"<title>{html.escape(title)}</title>",
            "<style>body{font-family:sans-serif;max-width:1100px;margin:2em auto;padding:0 1em;color:#222}"
            "figure{margin:1.5em 0;max-width:100%}img{max-width:100%;border:1px solid #ddd}"
            "figcaption{font-size:.9em;color:#444;margin-top:.3em;max-width:45em}"
            ".problems{background:#fff4e5;border-left:4px solid #f0a000;padding:.5em 1em}"
            ".note{color:#555;font-style:italic;max-width:45em}"
            ".warning{background:#fdecea;border-left:4px solid #c0392b;padding:.3em 1em;max-width:45em}"
            "table{border-collapse:collapse}td,th{padding:.1em .8em;vertical-align:top}"
            "th{text-align:left;border-bottom:1px solid #999}td.n{text-align:right}"
            "tr.optimum td{background:#fde8f3;font-weight:bold}tr.differs td{background:#eef4fb}"
            ".wide{overflow-x:auto}</style>",
            "</head><body>",
            f"<h1>{html.escape(title)}</h1>",
            header,
        ]
        if self.problems:
            parts.append('<div class="problems"><p>Not shown:</p><ul>'
                         + "".join(f"<li>{html.escape(p)}</li>" for p in self.problems)
                         + "</ul></div>")
        for title, pieces in self.sections:
            if pieces:
                parts.append(f"<h2>{html.escape(title)}</h2>")
                parts.extend(pieces)
        # Marks the page when every image has loaded, for automated checks.
        parts.append(
            "<script>window.addEventListener('load',function(){var i=Array.prototype.slice.call("
            "document.images),b=i.filter(function(x){return !x.complete||x.naturalWidth===0;});"
            "document.body.setAttribute('data-image-check',b.length?'failed '+b.map(function(x)"
            "{return x.getAttribute('src');}).join(' '):'ok '+i.length);});</script>"
        )
        parts.append("</body></html>")
        with open(os.path.join(self.out, "index.html"), "w", encoding="utf-8") as f:
            f.write("\n".join(parts) + "\n")


def html_table(head, rows, classes=None, numeric=()):
    """A table of texts (escaped here): `head` the column titles, `rows` lists
    of texts, `classes` a class per row (or None), `numeric` the indices of
    right-aligned columns. A text that is a list is one line per element."""
    def cell(text, tag, k):
        lines = text if isinstance(text, list) else [text]
        attr = ' class="n"' if k in numeric and tag == "td" else ""
        return f"<{tag}{attr}>" + "<br>".join(html.escape(t) for t in lines) + f"</{tag}>"
    out = ["<table>"]
    if head:
        out.append("<tr>" + "".join(cell(h, "th", k) for k, h in enumerate(head)) + "</tr>")
    for r, row in enumerate(rows):
        kind = classes[r] if classes and classes[r] else None
        out.append((f'<tr class="{kind}">' if kind else "<tr>")
                   + "".join(cell(t, "td", k) for k, t in enumerate(row)) + "</tr>")
    out.append("</table>")
    return "".join(out)
