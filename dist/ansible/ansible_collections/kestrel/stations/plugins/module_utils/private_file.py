# -*- coding: utf-8 -*-
# Copyright: 2026 Kestrel developers. All rights reserved.
# License: LicenseRef-proprietary, used under the terms with which it was supplied (see LICENSE)
#
# A file of the task user's alone, written whole or not at all, in a folder
# no other user can change: the folder is opened once, through no folder and
# no link another user could change, and the file is made new in it (O_EXCL,
# mode 0600) and renamed over the name there. Nothing is copied from what a
# name led to before (its owner, its mode), and nothing is written through
# a link planted at the name: the rename replaces the link itself.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import binascii
import errno
import os
import stat

MOST_LINKS = 40


class UnsafeFolder(Exception):
    """A folder on the way that another user could change, with why."""


def _owner_name(uid):
    try:
        import pwd
        return pwd.getpwuid(uid).pw_name
    except (ImportError, KeyError):
        return "uid %d" % uid


def _fault(status, uid):
    """Why a folder with this status is one another user could change, or None."""
    if status.st_uid not in (0, uid):
        return "it belongs to %s" % _owner_name(status.st_uid)
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not status.st_mode & stat.S_ISVTX:
        return "its group or every user may write to it (mode %04o, without the sticky bit)" % (
            stat.S_IMODE(status.st_mode))
    return None


def open_folder(path):
    """A descriptor of the folder at path (absolute), walked from / one name
    at a time: every folder on the way must be root's or this user's and
    writable by no one else (unless sticky, as /tmp), and a symbolic link on
    the way is followed only when root or this user made it. Raises
    UnsafeFolder, or OSError when a folder is missing."""
    uid = os.geteuid()
    flags = os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0)
    names = [name for name in path.split("/") if name]
    fd = os.open("/", flags)
    walked = "/"
    links = 0
    try:
        while True:
            why = _fault(os.fstat(fd), uid)
            if why:
                raise UnsafeFolder("%s: another user could change this folder (%s)" % (walked, why))
            if not names:
                opened, fd = fd, -1
                return opened
            name = names.pop(0)
            if name == ".":
                continue
            status = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISLNK(status.st_mode):
                links += 1
                if status.st_uid not in (0, uid):
                    raise UnsafeFolder("%s: a symbolic link of %s's on the way" % (
                        os.path.join(walked, name), _owner_name(status.st_uid)))
                if links > MOST_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                target = os.readlink(name, dir_fd=fd)
                names = [part for part in target.split("/") if part] + names
                if target.startswith("/"):
                    os.close(fd)
                    fd = -1
                    fd = os.open("/", flags)
                    walked = "/"
                continue
            following = os.open(name, flags | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = following
            walked = os.path.join(walked, name)
    finally:
        if fd >= 0:
            os.close(fd)


def read_in(folder_fd, name):
    """The bytes of the plain file name in the folder, opened without
    following a link, with its status; None when there is no such name.
    Raises OSError (ELOOP for a link)."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0),
                     dir_fd=folder_fd)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return None
        raise
    with os.fdopen(fd, "rb") as opened:
        status = os.fstat(opened.fileno())
        if not stat.S_ISREG(status.st_mode):
            return b"", status
        return opened.read(), status


def write_in(folder_fd, name, content):
    """content (bytes) as the file name in the folder: a new file of this
    user's, mode 0600, renamed over the name. Raises OSError; no temporary
    file is left."""
    temporary, fd = None, -1
    for attempt in range(100):
        temporary = ".%s.%s.tmp" % (name, binascii.hexlify(os.urandom(6)).decode("ascii"))
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                         getattr(os, "O_CLOEXEC", 0), 0o600, dir_fd=folder_fd)
            break
        except OSError as error:
            if error.errno != errno.EEXIST or attempt == 99:
                raise
    try:
        with os.fdopen(fd, "wb") as out:
            os.fchmod(out.fileno(), 0o600)
            out.write(content)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=folder_fd)
        except OSError:
            pass
        raise
    os.fsync(folder_fd)
