// An empty subsystem library until its first source lands.
