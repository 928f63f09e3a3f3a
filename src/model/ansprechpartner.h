// The persisted contact-person record (to come).
