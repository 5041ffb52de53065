// The unit that builds the shared precompiled header of its target (see QdrmTargets.cmake).
