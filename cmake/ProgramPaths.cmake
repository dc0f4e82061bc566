# velmvfs_program(VAR default name): the platform's path when it exists here, else the
# program found on this host, else the platform's path as it stands.
function(velmvfs_program var default name)
  if(DEFINED ${var})
    return()
  endif()
  set(value "${default}")
  if(NOT EXISTS "${default}")
    find_program(_found_${var} ${name} PATHS /usr/libexec /usr/lib/gvfs /usr/libexec/gvfs /usr/bin /usr/sbin /bin /sbin NO_CACHE)
    if(_found_${var})
      set(value "${_found_${var}}")
    endif()
  endif()
  set(${var} "${value}" CACHE FILEPATH "Path of ${name}")
  message(STATUS "${var}: ${${var}}")
endfunction()

velmvfs_program(VELMVFS_DBUS_DAEMON /sbin/dbus-daemon dbus-daemon)
velmvfs_program(VELMVFS_GVFSD /usr/lib/gvfs/gvfsd gvfsd)
velmvfs_program(VELMVFS_GVFSD_FUSE /usr/lib/gvfs/gvfsd-fuse gvfsd-fuse)
velmvfs_program(VELMVFS_UMOUNT /bin/umount umount)
velmvfs_program(VELMVFS_SSH_KEYGEN /usr/bin/ssh-keygen ssh-keygen)
velmvfs_program(VELMVFS_RM /bin/rm rm)

# fuse3's gvfsd-fuse refuses big_writes and direct_io; keep only what it accepts.
# allow_other lets root (the file manager) in; default_permissions makes the kernel check
# the mode bits, so that no other user gets in with it.
if(NOT DEFINED VELMVFS_GVFSD_FUSE_OPTIONS)
  set(_opts "-o big_writes -o direct_io -o allow_other -o default_permissions")
  if(EXISTS /usr/bin/fusermount3 OR EXISTS /bin/fusermount3)
    set(_opts "-o allow_other -o default_permissions")
  endif()
  set(VELMVFS_GVFSD_FUSE_OPTIONS "${_opts}" CACHE STRING "Options passed to gvfsd-fuse")
endif()
message(STATUS "VELMVFS_GVFSD_FUSE_OPTIONS: ${VELMVFS_GVFSD_FUSE_OPTIONS}")
