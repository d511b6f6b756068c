# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# station_config's writes are recorded in the site PC's history as the controller's
# user's, in the running play (plugin_utils/recorded_by.py).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible_collections.kestrel.stations.plugins.plugin_utils.recorded_by import ActionModule  # noqa: F401
