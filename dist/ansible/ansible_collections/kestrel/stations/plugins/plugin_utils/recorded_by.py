# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# The action of the modules that write to stations: on the controller, it
# adds who runs the play and which play (the option recorded_by), so that the
# site PC's configuration history names them; then the module runs as usual.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import getpass

from ansible.plugins.action import ActionBase
from ansible.utils.vars import merge_hash


def controller_user():
    """The user running ansible on the controller."""
    try:
        return getpass.getuser()
    except (KeyError, OSError):
        return None


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = True

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = dict(self._task.args)
        given = args.get("recorded_by") if isinstance(args.get("recorded_by"), dict) else {}
        recorded_by = dict(given)
        if not recorded_by.get("user"):
            recorded_by["user"] = controller_user()
        if not recorded_by.get("play"):
            recorded_by["play"] = task_vars.get("ansible_play_name")
        args["recorded_by"] = dict((k, v) for k, v in recorded_by.items() if v)
        wrap_async = self._task.async_val and not self._connection.has_native_async
        result = merge_hash(result, self._execute_module(module_args=args, task_vars=task_vars,
                                                         wrap_async=wrap_async))
        if not wrap_async:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
