# A private PostgreSQL 15 cluster for the run command (to come with persistence).
ansp_private_db_start() { :; }
ansp_private_db_stop() { :; }
