# Program paths and gvfsd-fuse options. The defaults are those of Debian 12, the distribution
# the library is packaged for; they do not depend on what the build host has installed (a
# package built in a clean chroot gets the same values). A packager for another system sets
# them with -D<NAME>=<value>.
function(velmvfs_program var default name)
  set(${var} "${default}" CACHE FILEPATH "Path of ${name} on the target system")
  if(NOT EXISTS "${${var}}")
    message(STATUS "${var}: ${${var}} (not present on this build host)")
  else()
    message(STATUS "${var}: ${${var}}")
  endif()
endfunction()

velmvfs_program(VELMVFS_DBUS_DAEMON /usr/bin/dbus-daemon dbus-daemon)
velmvfs_program(VELMVFS_GVFSD /usr/lib/gvfs/gvfsd gvfsd)
velmvfs_program(VELMVFS_GVFSD_FUSE /usr/lib/gvfs/gvfsd-fuse gvfsd-fuse)
velmvfs_program(VELMVFS_UMOUNT /bin/umount umount)
velmvfs_program(VELMVFS_SSH_KEYGEN /usr/bin/ssh-keygen ssh-keygen)
velmvfs_program(VELMVFS_RM /bin/rm rm)

# Debian 12's gvfsd-fuse is built on fuse3, which refuses big_writes and direct_io.
# allow_other lets root (the file manager) in; default_permissions makes the kernel check the
# mode bits, so that no other user gets in with it.
set(VELMVFS_GVFSD_FUSE_OPTIONS "-o allow_other -o default_permissions" CACHE STRING "Options passed to gvfsd-fuse")
message(STATUS "VELMVFS_GVFSD_FUSE_OPTIONS: ${VELMVFS_GVFSD_FUSE_OPTIONS}")
