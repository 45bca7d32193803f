# The stand-in title's assets under the build tree.
