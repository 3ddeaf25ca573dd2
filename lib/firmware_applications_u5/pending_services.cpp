// Services that are not built into this image yet.
//
// Each entry here stands in for a service of the table until that service
// exists: it blocks forever without logging, so start-up proceeds and the
// service's thread simply waits. Whoever builds a service deletes its entry
// here in the same change.
//
// Every service of the table is built; no entry is left.
