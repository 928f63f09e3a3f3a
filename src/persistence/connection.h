// The PostgreSQL connection (to come).
