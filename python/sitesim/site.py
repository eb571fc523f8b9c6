"""Site: a site file's model, checked by the program's own reader."""

import os
import re
from collections.abc import Mapping

from . import _core

# Sections named [S] in the file; every other S of a key S__K is [site.S].
kTopSections = ("study", "inputs", "pv", "costs")


def section_of(name):
    """The file's section of the S in a key S__K."""
    return name if name in kTopSections else "site." + name


def _plain(value):
    """A value as TOML writes it: numpy scalars and paths as Python's own."""
    if hasattr(value, "item") and not isinstance(value, (list, tuple)):
        return value.item()
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _nested(table, prefix=""):
    """(section, key, value) of every value of a nested dict as the file nests it."""
    for name, value in table.items():
        full = prefix + name
        if isinstance(value, Mapping):
            yield from _nested(value, full + ".")
        elif "." in full:
            section, key = full.rsplit(".", 1)
            yield section, key, _plain(value)
        else:
            raise _core.SiteError(f"sitesim: {full}: a value outside a section")


def key_values(keys):
    """(section, key, value) of keywords S__K=value or S={K: value}."""
    for name, value in keys.items():
        if isinstance(value, Mapping):
            yield from _nested(value, section_of(name) + ".")
            continue
        section, sep, key = name.partition("__")
        if not sep or not section or not key:
            raise _core.SiteError(
                f"sitesim: {name}: not a key of the site file (S__K is key K of [site.S], "
                f"or of [S] for {', '.join(kTopSections)})")
        yield section_of(section), key, _plain(value)


def _set(document, section, key, value):
    import tomlkit
    table = document
    for part in section.split("."):
        if part not in table:
            table[part] = tomlkit.table(is_super_table=(part == "site" and table is document))
        table = table[part]
    table[key] = value


class Site:
    """A site file's model: the built-in site, a TOML site file, and values set
    by keywords (battery__efficiency=0.9 for [site.battery] efficiency,
    costs__discount_rate=0.06 for [costs], study__seed=7 for [study]) or by
    a nested dict ({"site": {"battery": {"efficiency": 0.9}}} as `path`, or
    battery={"efficiency": 0.9}). `folder`: the folder the input names are
    relative to (default: the file's folder, else the working directory).
    Every value is checked as the program checks it: SiteError with its
    message otherwise."""

    __slots__ = ("path", "folder", "_base", "_changes", "_text", "_file")

    def __init__(self, path=None, *, folder=None, **keys):
        changes = {}
        if isinstance(path, Mapping):
            for section, key, value in _nested(path):
                changes[(section, key)] = value
            path = None
        self.path = os.fspath(path) if path is not None else None
        self._base = ""
        if self.path is not None:
            try:
                with open(self.path, "rb") as f:
                    self._base = f.read().decode("utf-8")
            except (OSError, UnicodeDecodeError) as e:
                reason = e.strerror if isinstance(e, OSError) else str(e)
                raise _core.SiteError(f"sitesim: cannot read site file {self.path}: {reason}")
        if folder is None:
            folder = os.path.dirname(os.path.abspath(self.path)) if self.path else os.getcwd()
        self.folder = os.path.abspath(os.fspath(folder))
        if self.path is not None:
            _core.read_site(self._base, self.path, self.folder)  # the file's own messages
        for section, key, value in key_values(keys):
            changes[(section, key)] = value
        self._changes = changes
        self._text = self._render()
        self._file = self._read()

    def _render(self):
        if not self._changes:
            return self._base
        import tomlkit  # Debian's python3-tomlkit: values set in the text, its comments kept
        document = tomlkit.parse(self._base)
        for (section, key), value in self._changes.items():
            _set(document, section, key, value)
        return tomlkit.dumps(document)

    def _read(self):
        name = self.path or "site"
        try:
            return _core.read_site(self._text, name, self.folder)
        except _core.SiteError as e:
            if not self._changes:
                raise
            # A line of the text written here means nothing to the caller: the
            # key and its problem, as the program says them.
            text = re.sub(r"^sitesim: " + re.escape(name) + r"(:\d+)*: ", "sitesim: ", str(e))
            raise _core.SiteError(text) from None

    def replace(self, **keys):
        """A new Site: this one with the keywords' values set."""
        site = Site.__new__(Site)
        site.path, site.folder, site._base = self.path, self.folder, self._base
        site._changes = dict(self._changes)
        for section, key, value in key_values(keys):
            site._changes[(section, key)] = value
        site._text = site._render()
        site._file = site._read()
        return site

    def to_dict(self):
        """Every key of the site's model with the value a study uses, in the
        site file's layout ([inputs] as the site names them, relative to
        `folder`; without [study], whose answers are those set here)."""
        import tomllib
        return tomllib.loads(_core.complete_site_text(self._file))

    def to_toml(self):
        """The site file's text: the file as it is, with the values set here."""
        return self._text

    def __repr__(self):
        changes = ", ".join(f"{s}.{k}={v!r}" for (s, k), v in self._changes.items())
        return f"Site({self.path!r}{', ' if changes else ''}{changes})"
