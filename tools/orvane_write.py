"""`orvane_write`: the editor under its original top-level name. The implementation is the
package module `vellumio.editor`; importing this module hands back that very module, and
`python -m orvane_write` runs its command line."""
import sys

from vellumio import editor as _editor

if __name__ == "__main__":
    sys.exit(_editor.main())
sys.modules[__name__] = _editor
