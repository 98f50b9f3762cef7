"""`orvane`: the friendly facade under its original top-level name. The implementation is the
package module `vellumio.facade`; importing this module hands back that very module, so both
names share one set of classes and functions."""
import sys

from vellumio import facade as _facade

sys.modules[__name__] = _facade
